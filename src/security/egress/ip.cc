#include <cstring>

#include "base/text.h"
#include "security/egress/egress.h"
#include "security/egress/egress_internal.h"

namespace security::egress {

namespace {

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
  return base::ParseLegacyIPv4(host);
}

bool isLoopbackHost(std::string_view host) {
  // Hosts come here bare, as a URL's host name: one in brackets is no
  // address.
  std::string_view h = withoutZone(base::TrimSpaceView(host));
  return !h.starts_with('[') && base::IsLoopbackHost(h, {.subdomains = true, .final_dot = true});
}

}  // namespace security::egress
