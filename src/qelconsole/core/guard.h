// The loopback guard's host test, shared with the shell's own.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/httpserver.h"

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

// The name of the console's cookie, which carries the launch secret.
inline constexpr std::string_view kSecretCookie = "orvel_key";

// The launch secret a request carries: the console's cookie, else an
// "Authorization: Bearer" header; "" for none.
std::string carriedSecret(const httpserver::Request& r);

}  // namespace qelconsole
