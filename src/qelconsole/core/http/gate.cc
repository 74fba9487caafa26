// The sign-in gate: with accounts on, every route but sign-in, the
// heartbeat and the static files wants a saved sign-in.
#include "base/text.h"
#include "httpserver/httpserver.h"
#include "qel/home/config.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/http/http.h"

namespace qelconsole {

namespace {

// The console whose gate let the request on this thread through because
// its sign-in was saved: the page asks again (its shared section), and one
// request goes by the one answer the gate read. Only for as long as the
// gate's next handler runs; the next request reads config.json's stamp
// again, so a sign-in or sign-out by another process is seen by it.
thread_local const Runtime* t_passedGate = nullptr;

// Sets t_passedGate for one call of the next handler.
class passedGate {
 public:
  explicit passedGate(const Runtime* rt) : was_(t_passedGate) { t_passedGate = rt; }
  ~passedGate() { t_passedGate = was_; }
  passedGate(const passedGate&) = delete;
  passedGate& operator=(const passedGate&) = delete;

 private:
  const Runtime* was_;
};

}  // namespace

bool signedIn(const std::shared_ptr<Runtime>& rt) {
  if (!rt->accountDeps->Session) return true;
  if (t_passedGate == rt.get()) return true;
  return !base::IsBlank(rt->accountDeps->Session().Token);
}

void signInChanged() { t_passedGate = nullptr; }

httpserver::Handler gate(const std::shared_ptr<Runtime>& rt, httpserver::Handler next) {
  return [rt, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The exemptions are read on the path as it was sent: "/static%2F.."
    // is one segment and no static file, so it is not let through.
    const std::string& p = r.path;
    if (p == "/signin" || p == "/signin/verify" || p == "/ping" || p.starts_with("/static/")) {
      next(w, r);
      return;
    }
    if (signedIn(rt)) {
      passedGate passed(rt.get());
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
