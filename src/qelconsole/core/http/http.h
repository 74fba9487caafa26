// The console's HTTP layer: the heartbeat and the static files; the
// wrappers in front of the router.
#pragma once
#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole {

namespace core {
// "GET /ping": 204, for the shell's single-instance check (static.cc).
void heartbeat(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
// "GET /static/{file...}": the embedded stylesheet, scripts, icons and fonts.
void staticFile(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace core

// The wrappers of the route table, outermost first (guard.cc, gate.cc):
// the loopback guard (hosts and origins, the framing headers, the page of
// an earlier launch's name); the key check (the key, the cookie, the
// tickets that are swapped for it; left out only for a test that names
// HostDeps::KeylessForTests); the activity stamp; the sign-in gate.
httpserver::Handler loopbackGuard(const std::shared_ptr<Runtime>& rt, httpserver::Handler next);
httpserver::Handler requireSecret(const std::shared_ptr<Runtime>& rt, httpserver::Handler next);
httpserver::Handler touching(const std::shared_ptr<Runtime>& rt, httpserver::Handler next);
httpserver::Handler gate(const std::shared_ptr<Runtime>& rt, httpserver::Handler next);
// True without accounts, or with a saved sign-in token. Inside a request
// the gate let through, the gate's answer (config.json is not looked at
// twice for one page).
bool signedIn(const std::shared_ptr<Runtime>& rt);
// The request being handled on this thread changed the saved sign-in: its
// later signedIn calls read config.json again.
void signInChanged();

}  // namespace qelconsole
