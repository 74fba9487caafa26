/*
 * Reads and writes IP addresses and "host:port" text, and looks up HTTP reason phrases, with no
 * state kept between calls. Whichever way an IPv4 address comes in, it ends as the same sixteen
 * bytes, and Is4, IsLoopback and String work from those bytes alone. Text with a port goes through
 * SplitHostPort; HostOf cuts the host from it in the form that IsLoopbackHost takes, and that one
 * hands whatever is not a localhost name to ParseIP. A parser that refuses its input returns an
 * empty optional, while HostOf returns the input itself.
 */
#include "base/net.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <utility>

// Nothing here but the C and C++ libraries: the server layer's module,
// which links no other library of ours, carries this file too.

namespace base {

namespace {

// base::AsciiEqualFold (base/text.h) written again: the server module,
// which carries this file, links no other part of base.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Equal lengths also let the loop index both texts by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Folding just A to Z by hand keeps the result independent of the C locale; bytes outside
    // ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IP::Is4() const {
  // Ten zero bytes and two 0xff bytes come before the four IPv4 bytes, which therefore sit at 12
  // to 15.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), mapped, 12) == 0;
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  static const std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == loopback6;
}

std::string IP::String() const {
  if (Is4()) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
  }
  // The longest run of two or more zero groups becomes "::", the first of
  // equal runs; hex digits in lower case without leading zeros.
  int best = -1, best_len = 0;
  // The loop header has no step: a nonzero group moves i by one, a zero run moves it past its end.
  for (int i = 0; i < 8;) {
    if (bytes[2 * i] != 0 || bytes[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && bytes[2 * j] == 0 && bytes[2 * j + 1] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and best stays 2.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0"; with best at -1 the loop below finds no run to shorten.
  if (best_len < 2) best = -1;
  std::string out;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i adds the last step. For 0:0:1:0:0:0:0:0, best is 3 and best_len 5, so i
      // goes to 7, then 8, and the text ends as "0:0:1::".
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so a group there gets no separator.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(part, sizeof part, "%x", static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
    out += part;
  }
  return out;
}

IP IPv4(const uint8_t (&b)[4]) {
  IP ip;
  // The other leading bytes are already zero from the member's initializer.
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  std::memcpy(ip.bytes.data() + 12, b, 4);
  return ip;
}

namespace {

IP fromIPv4(const in_addr& a) {
  uint8_t b[4];
  // s_addr is in network order in memory, so a plain copy keeps the octets in written order on any
  // machine.
  std::memcpy(b, &a.s_addr, 4);
  return IPv4(b);
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return fromIPv4(a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    IP ip;
    std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IP> ParseLegacyIPv4(std::string_view text) {
  // inet_aton reads these forms. Only texts made of their characters reach
  // it (it would accept trailing text after a blank), and it refuses a name
  // such as "dead.beef" itself.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos) {
    return std::nullopt;
  }
  // The character filter has refused any NUL, so c_str() carries the whole text.
  std::string s(text);
  in_addr a4{};
  // The last part fills the bytes that remain: "127.1" gives 127.0.0.1. A return of 0 means
  // refused.
  if (inet_aton(s.c_str(), &a4) == 0) return std::nullopt;
  return fromIPv4(a4);
}

std::string SocketIPText(int family, const void* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (family != AF_INET && family != AF_INET6) return "";
  if (inet_ntop(family, addr, text, sizeof text) == nullptr) return "";
  return text;
}

std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  // The last colon is the candidate. In "::1" it is at index 1, which leaves ":" as the host,
  // refused below for its colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host, port = hostport.substr(colon + 1);
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;  // missing ']'
    // In "[::1]:80" the bracket is at 4 and the colon at 5; in "[::1]" the last colon is at 2,
    // inside the brackets.
    if (close + 1 != colon) return std::nullopt;               // "[h]x:p", "[h]" or "[a]:b]:p"
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // Catches brackets that the steps above let through, as in "a]:80" or "[[::1]:80".
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string_view HostOf(std::string_view hostport) {
  auto split = SplitHostPort(hostport);
  if (!split) return hostport;
  // The host as written: between the brackets' outer edges, or before the
  // last colon.
  return hostport.substr(0, hostport.rfind(':'));
}

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    // Checking after each digit bounds port at 655359 before the return, so a long run of digits
    // cannot overflow the int.
    if (port > 65535) return std::nullopt;
  }
  return port;
}

std::string URLHost(std::string_view host) {
  // The host must come without brackets, since "[::1]" holds a colon too and would get a second
  // pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  return URLHost(host) + ":" + std::string(port);
}

bool IsLoopbackHost(std::string_view host, LoopbackNames names) {
  // Brackets hold an address and nothing else: "[localhost]" reaches ParseIP, which reads no
  // names, and the name rules below are not tried.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = ParseIP(host.substr(1, host.size() - 2));
    return ip && ip->IsLoopback();
  }
  // Done before the comparisons so that names and addresses both profit; "localhost.." keeps a dot
  // and still fails.
  if (names.final_dot && host.ends_with('.')) host.remove_suffix(1);
  if (asciiEqualFold(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // The size check keeps the subtraction from wrapping. The suffix starts with a dot, so
  // "notlocalhost" does not match.
  if (names.subdomains && host.size() >= kSuffix.size() &&
      asciiEqualFold(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

std::string_view ReasonPhrase(int status) {
  // Go's net/http table, which clients and the tests' peers print too.
  static const std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A status missing from the table, such as 306, falls through to the empty text. The views point
  // at string literals and stay valid.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

}  // namespace base
