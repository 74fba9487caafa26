// The loopback guard's host test, shared with the shell's own.
#pragma once

#include <string_view>

namespace qelconsole {

// True for "localhost" in any letter case and for loopback addresses
// (127.0.0.0/8, ::1, IPv4-mapped forms of these), with or without a port
// and brackets; false for other names, 0.0.0.0 and an empty host.
bool loopbackHost(std::string_view host);

}  // namespace qelconsole
