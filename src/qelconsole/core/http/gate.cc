// The sign-in gate: with accounts on, every route but sign-in, the
// heartbeat and the static files wants a saved sign-in.
#include "base/text.h"
#include "httpserver/httpserver.h"
#include "qel/home/config.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/http/http.h"

namespace qelconsole {

bool signedIn(const std::shared_ptr<Runtime>& rt) {
  if (!rt->accountDeps->Session) return true;
  return !base::IsBlank(rt->accountDeps->Session().Token);
}

httpserver::Handler gate(const std::shared_ptr<Runtime>& rt, httpserver::Handler next) {
  return [rt, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The exemptions are read on the path as it was sent: "/static%2F.."
    // is one segment and no static file, so it is not let through.
    const std::string& p = r.path;
    if (p == "/signin" || p == "/signin/verify" || p == "/ping" || p.starts_with("/static/") || signedIn(rt)) {
      next(w, r);
      return;
    }
    if (p.starts_with("/v1/") || p.starts_with("/.well-known/")) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(401);
      w.Write("{\"error\":\"sign in to the orvel-store app first\"}\n");
      return;
    }
    httpserver::Redirect(w, r, "/signin", 303);
  };
}

}  // namespace qelconsole
