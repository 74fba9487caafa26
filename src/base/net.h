// The network rules every package meets, each written once: reading an IP
// address, splitting and joining "host:port", telling a loopback host, and
// the reason phrase of an HTTP status. Callers keep only their policy
// (which names they accept, what a failed split means to them); nothing
// else parses addresses by hand or with the C library's parsers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An IP address, IPv4 ones held in their IPv4-mapped IPv6 form (so
// "10.0.0.1" and "::ffff:10.0.0.1" are the same address).
struct IP {
  std::array<uint8_t, 16> bytes{};

  // True for an IPv4 address (written either way).
  bool Is4() const;
  // 127.0.0.0/8 (written either way) or ::1.
  bool IsLoopback() const;
  // Dotted decimal for IPv4, RFC 5952 text for IPv6 ("::1",
  // "2001:db8::1"); an IPv4-mapped address reads as its IPv4 form.
  std::string String() const;

  bool operator==(const IP&) const = default;
};

// The address of four IPv4 bytes in network order.
IP IPv4(const uint8_t (&b)[4]);

// Reads an IPv4 address in dotted decimal (four parts, no leading zeros)
// or an IPv6 address (an embedded IPv4 tail allowed, no zone, no
// brackets); none for anything else, host names included.
std::optional<IP> ParseIP(std::string_view text);

// The IPv4 forms that the C resolver and libcurl still read as a number:
// one to four parts, each decimal, octal (leading 0) or hexadecimal
// (leading 0x), as "0x7f.1", "2130706433" or "0177.0.0.1". None for any
// other text, names such as "dead.beef" included.
std::optional<IP> ParseLegacyIPv4(std::string_view text);

// The text of an address as the socket layer gives it (`family` AF_INET
// or AF_INET6, `addr` its in_addr or in6_addr): "127.0.0.1", "::1",
// "::ffff:127.0.0.1" for a mapped address on an IPv6 socket.
std::string SocketIPText(int family, const void* addr);

// The two halves of "host:port".
struct HostPort {
  std::string host;  // brackets removed: "::1" for "[::1]:80"
  std::string port;  // as written, possibly empty ("host:")
};

// Splits "host:port", "[host]:port" or "[v6%zone]:port" as Go's
// net.SplitHostPort does: none when the port is missing, when an unbracketed
// host holds a colon, or when brackets are unbalanced or misplaced. The
// port is not checked.
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// The host of "host:port" as SplitHostPort reads it, brackets kept
// ("[::1]" for "[::1]:80"); the whole text when it cannot be split (a Host
// header without a port).
std::string_view HostOf(std::string_view hostport);

// A port: decimal digits only (leading zeros allowed), 0 to 65535.
std::optional<int> ParsePort(std::string_view text);

// A host as a URL or a Host header writes it: in brackets when it holds a
// colon (IPv6), else as it is.
std::string URLHost(std::string_view host);

// "host:port", the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Which names besides the loopback addresses count as loopback hosts.
struct LoopbackNames {
  // "a.localhost" and deeper, as browsers and resolvers send every name
  // under "localhost" to the loopback interface.
  bool subdomains = false;
  // One final dot ("localhost.", "127.0.0.1.") read as the same host.
  bool final_dot = false;
};

// True for "localhost" in any letter case and for loopback addresses
// (127.0.0.0/8, ::1, IPv4-mapped forms of 127.0.0.0/8), one pair of
// brackets allowed around an address; other names as `names` says. `host`
// carries no port (see HostOf) and no IPv6 zone.
bool IsLoopbackHost(std::string_view host, LoopbackNames names = {});

// The reason phrase of an HTTP status ("Not Found"), or "" for an unknown
// one.
std::string_view ReasonPhrase(int status);

}  // namespace base
