// Helpers of package egress that its own code and tests use.
#pragma once

#include <optional>
#include <string_view>

#include "security/egress/egress.h"

namespace security::egress {

// An IPv6 host without its zone ("fe80::1%lo" gives "fe80::1"); any other
// host as it is.
std::string_view withoutZone(std::string_view host);

// True for "localhost", a name under ".localhost" (in any letter case,
// surrounding white space and one final dot ignored) and a loopback IP.
bool isLoopbackHost(std::string_view host);

// The address that a host name stands for when a resolver reads it as a
// number: the strict forms of ParseIP, and the legacy IPv4 forms that C
// libraries and libcurl still accept ("0x7f.1", "2130706433", "0177.0.0.1").
// An IPv6 zone is left out first.
std::optional<IP> numericHostIP(std::string_view host);

}  // namespace security::egress
