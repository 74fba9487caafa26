#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"
#include "security/egress/egress.h"
#include "security/egress/egress_internal.h"

namespace security::egress {

namespace {

IP fromIPv4(const in_addr& a) {
  IP ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  std::memcpy(ip.bytes.data() + 12, &a.s_addr, 4);
  return ip;
}

// True when the address's first `bits` bits equal those of `prefix`.
template <size_t N>
bool inPrefix(const uint8_t* addr, const std::array<uint8_t, N>& prefix, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

struct Net4 {
  std::array<uint8_t, 4> prefix;
  int bits;
};
struct Net6 {
  std::array<uint8_t, 16> prefix;
  int bits;
};

const Net4 kBlocked4[] = {
    {{127, 0, 0, 0}, 8},         // loopback
    {{10, 0, 0, 0}, 8},          // private
    {{172, 16, 0, 0}, 12},       // private
    {{192, 168, 0, 0}, 16},      // private
    {{169, 254, 0, 0}, 16},      // link-local unicast (cloud metadata lives here)
    {{224, 0, 0, 0}, 4},         // multicast
    {{0, 0, 0, 0}, 8},           // "this network", the unspecified address included
    {{100, 64, 0, 0}, 10},       // shared address space
    {{255, 255, 255, 255}, 32},  // limited broadcast
};

const Net6 kBlocked6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 128},  // unspecified
    {{0xfc}, 7},                                              // unique local (private)
    {{0xfe, 0x80}, 10},                                       // link-local unicast
    {{0xff}, 8},                                              // multicast
};

}  // namespace

bool IP::Is4() const {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), mapped, 12) == 0;
}

std::string IP::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  // The longest run of two or more zero groups becomes "::", the first of
  // equal runs; hex digits in lower case without leading zeros.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (bytes[2 * i] != 0 || bytes[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && bytes[2 * j] == 0 && bytes[2 * j + 1] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return out;
}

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

bool IsBlockedIP(const std::optional<IP>& ip) {
  if (!ip) return true;
  if (ip->Is4()) {
    for (const auto& n : kBlocked4) {
      if (inPrefix(ip->bytes.data() + 12, n.prefix, n.bits)) return true;
    }
    return false;
  }
  for (const auto& n : kBlocked6) {
    if (inPrefix(ip->bytes.data(), n.prefix, n.bits)) return true;
  }
  return false;
}

std::string_view withoutZone(std::string_view host) {
  // An IPv6 literal may name the interface it is reached through
  // ("fe80::1%lo"); the address is what comes before the zone.
  if (host.find(':') == std::string_view::npos) return host;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  return host;
}

std::optional<IP> numericHostIP(std::string_view host) {
  host = withoutZone(host);
  if (base::HasSuffix(host, ".")) host.remove_suffix(1);
  if (auto ip = ParseIP(host)) return ip;
  // inet_aton reads the forms of the C resolver: one to four parts, each
  // decimal, octal (leading 0) or hex (leading 0x). Only texts made of
  // those characters reach it (it would accept trailing text after a
  // blank), and it refuses a name such as "dead.beef" itself.
  if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos)
    return std::nullopt;
  std::string s(host);
  in_addr a4{};
  if (inet_aton(s.c_str(), &a4) == 0) return std::nullopt;
  return fromIPv4(a4);
}

bool isLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(withoutZone(base::TrimSpace(host)));
  if (base::HasSuffix(h, ".")) h.pop_back();
  if (h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  auto ip = ParseIP(h);
  if (!ip) return false;
  if (ip->Is4()) return ip->bytes[12] == 127;
  static const std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == loopback6;
}

}  // namespace security::egress
