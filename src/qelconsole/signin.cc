// The sign-in gate, the sign-in and sign-out handlers, and the account
// functions of WithLiveAccount.
#include "qelconsole/signin.h"

#include <string>

#include "base/text.h"
#include "platform/host.h"
#include "platform/release_target.h"
#include "qel/store/store_client.h"
#include "qelconsole/console.h"
#include "qelconsole/flash.h"

namespace qelconsole {

// Keeps the console behind a sign-in by e-mail address and code. gate wraps a handler and sends
// visitors without a token to /signin; signinStart asks for a code, signinVerify checks it, and
// both report back through the query string that signinPage reads. The handlers reach the account
// only through the functions in deps, which WithLiveAccount fills with real store calls. Where
// deps has no Session function, the gate lets everything through and these handlers answer 404.
// Signing in or out also empties the shared-agent list, which belongs to one account.
std::string deviceNameFor(std::string_view hostName, std::string_view system) {
  std::string name = base::TrimSpace(hostName);
  if (name.empty()) name = "orvel app";
  return name + " (" + std::string(system) + ")";
}

// With a blank host name and "linux" as the system, the result is "orvel app (linux)".
std::string deviceName() { return deviceNameFor(platform::HostName(), platform::ReleaseOS()); }

// An empty ErrorMessage is taken as a failure to reach the store, so the user never gets a blank
// error.
std::string signinErrorText(const base::Error& err) {
  std::string text = qel::ErrorMessage(err);
  return text.empty() ? "Couldn't reach the store. Check your connection and try again." : text;
}

// Empty values are left out, so with nothing to report the address is plain /signin. The 303 makes
// the browser fetch it with GET, so a reload doesn't post the form again.
void signinRedirect(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& email,
                    const std::string& errText, bool codeSent) {
  httpserver::Values q;
  if (!email.empty()) q.Set("email", email);
  if (codeSent) q.Set("sent", "1");
  if (!errText.empty()) q.Set("flasherr", flashText(errText));
  std::string url = "/signin";
  if (!q.empty()) url += "?" + q.Encode();
  httpserver::Redirect(w, r, url, 303);
}

// Each function loads the stored session when it is called, not once here, so a sign-in or
// sign-out saved since then is seen by the next request.
Deps WithLiveAccount(Deps d) {
  d.Session = [] { return qel::LoadOrDefault(); };
  d.SignInStart = [](const base::Context& ctx, const std::string& email) -> base::Status {
    return qel::NewClient(qel::LoadOrDefault()).EmailStart(ctx, email);
  };
  d.SignInVerify = [](const base::Context& ctx, const std::string& email, const std::string& code) -> base::Status {
    qel::Client client = qel::NewClient(qel::LoadOrDefault());
    // A failed check returns here, before SaveSignIn, so the stored session is left as it was. On
    // success the token is saved with the BaseURL of the very client that obtained it.
    ORVEL_ASSIGN_OR_RETURN(qel::SignInResult res, client.EmailVerify(ctx, email, code, deviceName()));
    return qel::SaveSignIn(client.BaseURL, res);
  };
  d.SignOut = [] { return qel::SignOut(); };
  return d;
}

// A token of nothing but blanks counts as signed out.
bool Server::signedIn() const {
  if (!deps.Session) return true;
  return !base::IsBlank(deps.Session().Token);
}

// The returned handler holds this, so the Server must outlive it.
httpserver::Handler Server::gate(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The exemptions are read on the path as it was sent: "/static%2F.."
    // is one segment and no static file, so it is not let through.
    const std::string& p = r.path;
    // The sign-in paths must stay exempt, or the redirect below would lead back to itself.
    // signedIn comes last, so exempt requests don't load the session.
    if (p == "/signin" || p == "/signin/verify" || p == "/ping" || p.starts_with("/static/") || signedIn()) {
      next(w, r);
      return;
    }
    // Programs calling these paths get a 401 with JSON, where a redirect would hand them the HTML
    // of a sign-in page.
    if (p.starts_with("/v1/") || p.starts_with("/.well-known/")) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(401);
      w.Write("{\"error\":\"sign in to the orvel-store app first\"}\n");
      return;
    }
    httpserver::Redirect(w, r, "/signin", 303);
  };
}

void Server::signinPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps.Session) return httpserver::NotFound(w);
  if (signedIn()) return httpserver::Redirect(w, r, "/", 303);
  httpserver::Values q = r.Query();
  signinData d;
  d.meta.Title = pageTitle("sign in");
  d.FlashErr = q.Get("flasherr");
  d.Email = q.Get("email");
  // sent=1 without an address doesn't count, because the code step has to post the e-mail along
  // with the code.
  d.CodeSent = q.Get("sent") == "1" && !d.Email.empty();
  render(w, 200, "signin", [&](html::Builder& b) { return signinView(b, d); });
}

void Server::signinStart(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps.Session) return httpserver::NotFound(w);
  auto form = r.PostForm();
  if (!form) return httpserver::Error(w, "bad form", 400);
  // signinVerify trims and lowercases in the same way, so both steps name the same address to the
  // store.
  std::string email = base::ToLower(base::TrimSpace(form->Get("email")));
  // On failure codeSent is false, which keeps the user at the address step with the e-mail still
  // filled in.
  if (auto st = deps.SignInStart(r.ctx, email); !st) {
    return signinRedirect(w, r, email, signinErrorText(st.error()), false);
  }
  signinRedirect(w, r, email, "", true);
}

void Server::signinVerify(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps.Session) return httpserver::NotFound(w);
  auto form = r.PostForm();
  if (!form) return httpserver::Error(w, "bad form", 400);
  std::string email = base::ToLower(base::TrimSpace(form->Get("email")));
  // A code typed in groups ("123 456") is sent as one run of digits.
  const std::string raw = form->Get("code");
  std::string code;
  // Steps by whole characters, so IsBlank never sees part of a multi-byte one. Only blanks are
  // dropped; letters or dashes still reach the store, which decides.
  for (size_t i = 0; i < raw.size();) {
    size_t size = 0;
    base::DecodeRune(raw, i, size);
    std::string_view one(raw.data() + i, size);
    if (!base::IsBlank(one)) code.append(one);
    i += size;
  }
  // Here codeSent stays true, so after a mistyped code the user can try again without asking for a
  // new one.
  if (auto st = deps.SignInVerify(r.ctx, email, code); !st) {
    return signinRedirect(w, r, email, signinErrorText(st.error()), true);
  }
  // What was shared with the previous account is not this one's.
  forgetSharedList();
  httpserver::Redirect(w, r, "/", 303);
}

void Server::signOut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps.Session) return httpserver::NotFound(w);
  // A failed sign-out returns before the shared list is emptied and shows its reason on the
  // settings page.
  if (auto st = deps.SignOut(); !st) {
    httpserver::Values q;
    q.Set("flasherr", flashText("could not sign out: " + st.error().message()));
    return httpserver::Redirect(w, r, "/settings?" + q.Encode(), 303);
  }
  forgetSharedList();
  httpserver::Redirect(w, r, "/signin", 303);
}

}  // namespace qelconsole
