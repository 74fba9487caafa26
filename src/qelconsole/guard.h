// The loopback guard's host test, shared with the shell's own.
#pragma once

#include <string_view>

namespace qelconsole {

// True for "localhost" in any letter case and for loopback addresses
// (127.0.0.0/8, ::1, IPv4-mapped forms of these), with or without a port
// and brackets; false for other names, 0.0.0.0 and an empty host.
bool loopbackHost(std::string_view host);

// True when `origin` (an Origin header's value) is the console's own on
// `port`: "http://" with the host spelled 127.0.0.1, localhost or [::1]
// and exactly that port. Any other host, scheme or port, "null", and text
// that is no bare origin are not.
bool ownOrigin(std::string_view origin, int port);

}  // namespace qelconsole
