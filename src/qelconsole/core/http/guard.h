// What the console's guards (guard.cc) share with the shell and the
// pages: the host and origin tests, this launch's browser session (made,
// handed to a successor as text and read back), and what a request
// carries to prove itself (the cookie, a bearer key, a ticket).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/httpserver.h"
#include "qelconsole/core/host_deps.h"

namespace qelconsole {

// True for "localhost" in any letter case and for loopback addresses
// (127.0.0.0/8, ::1, IPv4-mapped forms of these), with or without a port
// and brackets; false for other names, 0.0.0.0 and an empty host.
bool loopbackHost(std::string_view host);

// The names a connection of the console is reached by: its port, the
// address it was accepted on (as a Host header spells it: "127.0.0.1",
// "[::1]"), and the host name of the browser pages ("" when there is no
// launch secret).
struct servedNames {
  int port = 0;
  std::string addr;
  std::string browserHost;
};

// True when `origin` (an Origin header's value) is the console's own:
// "http://", a host the console serves (its address as accepted, localhost
// when that address is 127.0.0.1 or ::1, its browser host name) and
// exactly its port. Any other host, scheme or port, "null", and text that
// is no bare origin are not.
bool ownOrigin(std::string_view origin, const servedNames& served);

// True when `host` (lower case, no port) has the shape of a browser host
// name: "k", 32 hex digits, ".localhost".
bool browserHostShape(std::string_view host);

// A new session: 16 random bytes for the host name, 32 for each value.
BrowserSession NewBrowserSession();
// The session as one line of text ("host cookie ticket window_ticket"),
// for handing to a successor; and back, none unless every part has its
// shape.
std::string BrowserSessionText(const BrowserSession& s);
std::optional<BrowserSession> ParseBrowserSession(std::string_view text);

// The path the opening page posts its ticket to.
inline constexpr std::string_view kOpenPath = "/open";
// The form field and query key that carry a ticket.
inline constexpr std::string_view kTicketField = "ticket";

// The name of the console's cookie.
inline constexpr std::string_view kSessionCookie = "orvel_session";

// The value of the console's cookie in a request; "" for none.
std::string carriedCookie(const httpserver::Request& r);
// The token of an "Authorization: Bearer" header; "" for none.
std::string carriedBearer(const httpserver::Request& r);

// "http://<browser host>:<port>" of the connection `r` came in on; "" when
// the console has no browser session.
std::string browserOrigin(const BrowserSession& s, const httpserver::Request& r);

}  // namespace qelconsole
