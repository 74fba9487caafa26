// The sign-in and sign-out handlers, and the account functions of
// WithLiveAccount.
#include <string>

#include "base/text.h"
#include "base/text_cut.h"
#include "platform/host.h"
#include "platform/release_target.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/http/http.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/settings/signin_internal.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

// Takes a user from an e-mail address to a saved sign-in and back out. The page handler picks a
// form, start asks the store for a code, verify trades the code for a sign-in, and signOut drops
// it. Between these steps the e-mail, the error and the code-sent mark travel in the query that
// signinRedirect builds. The handlers reach the store only through the functions in accountDeps,
// which setLiveAccount fills in, and they answer not found when Session is unset.
std::string deviceNameFor(std::string_view hostName, std::string_view system) {
  std::string name = base::TrimSpace(hostName);
  if (name.empty()) name = "orvel app";
  return name + " (" + std::string(system) + ")";
}

std::string deviceName() { return deviceNameFor(platform::HostName(), platform::ReleaseOS()); }

std::string signinErrorText(const base::Error& err) {
  std::string text = qel::ErrorMessage(err);
  return text.empty() ? "Couldn't reach the store. Check your connection and try again." : text;
}

void signinRedirect(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& email,
                    const std::string& errText, bool codeSent) {
  httpserver::Values q;
  if (!email.empty()) q.Set("email", email);
  if (codeSent) q.Set("sent", "1");
  if (!errText.empty()) q.Set("flasherr", flashText(errText));
  std::string url = "/signin";
  // With nothing to carry, the address stays a plain /signin without a trailing question mark.
  if (!q.empty()) {
    url += '?';
    url += q.Encode();
  }
  // A 303 makes the browser fetch the target with GET, so reloading the page does not post the
  // form again.
  httpserver::Redirect(w, r, url, 303);
}

void setLiveAccount(AccountDeps& d) {
  // Each function loads the configuration when it is called instead of capturing it once, so a
  // change made to the file meanwhile is picked up.
  d.Session = [] { return qel::LoadOrDefault(); };
  d.SignInStart = [](const base::Context& ctx, const std::string& email) -> base::Status {
    return qel::NewClient(qel::LoadOrDefault()).EmailStart(ctx, email);
  };
  d.SignInVerify = [](const base::Context& ctx, const std::string& email, const std::string& code) -> base::Status {
    // The client is kept in a variable because its BaseURL is saved with the result: the sign-in
    // is stored together with the address that issued it. A failed verification returns before
    // anything is saved.
    qel::Client client = qel::NewClient(qel::LoadOrDefault());
    ORVEL_ASSIGN_OR_RETURN(qel::SignInResult res, client.EmailVerify(ctx, email, code, deviceName()));
    return qel::SaveSignIn(client.BaseURL, res);
  };
  d.SignOut = [] { return qel::SignOut(); };
}

std::string configDamagedText(std::string_view why) {
  constexpr size_t kMaxCause = 300;
  return "config.json in the home folder is damaged (" + base::CutWithEllipsis(why, kMaxCause) +
         "), so this machine counts as signed out. Signing in writes a new one and keeps the damaged file beside "
         "it as config.json.damaged-<date and time>.";
}

void signin::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!rt->accountDeps->Session) return httpserver::NotFound(w);
  if (signedIn(rt)) return httpserver::Redirect(w, r, "/", 303);
  httpserver::Values q = r.Query();
  signinData d;
  d.meta.Title = pageTitle("sign in");
  d.FlashErr = q.Get("flasherr");
  d.Email = q.Get("email");
  // The code form has to post the e-mail again, so sent=1 without an e-mail falls back to the
  // e-mail form, as does a value such as sent=yes.
  d.CodeSent = q.Get("sent") == "1" && !d.Email.empty();
  // The gate sends every page here without a word when the saved sign-in
  // cannot be read: this page says why.
  if (auto why = qel::ConfigDamage()) d.ConfigDamaged = configDamagedText(why->message());
  render(w, 200, "signin", [&](html::Builder& b) { return signinView(b, d); });
}

void signin::start(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!rt->accountDeps->Session) return httpserver::NotFound(w);
  auto form = r.PostForm();
  if (!form) return badForm(w);
  std::string email = base::ToLower(base::TrimSpace(form->Get("email")));
  if (auto st = rt->accountDeps->SignInStart(r.ctx, email); !st) {
    return signinRedirect(w, r, email, signinErrorText(st.error()), false);
  }
  signinRedirect(w, r, email, "", true);
}

void signin::verify(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!rt->accountDeps->Session) return httpserver::NotFound(w);
  auto form = r.PostForm();
  if (!form) return badForm(w);
  std::string email = base::ToLower(base::TrimSpace(form->Get("email")));
  // A code typed in groups ("123 456") is sent as one run of digits.
  const std::string raw = form->Get("code");
  std::string code;
  // Goes rune by rune so that a blank of several bytes is dropped whole. " 123 456" followed by a
  // tab, a newline and "7 " becomes "1234567". Only blanks are removed; anything else typed goes
  // on to the store. The loop advances by the size DecodeRune sets.
  for (size_t i = 0; i < raw.size();) {
    size_t size = 0;
    base::DecodeRune(raw, i, size);
    std::string_view one(raw.data() + i, size);
    if (!base::IsBlank(one)) code.append(one);
    i += size;
  }
  if (auto st = rt->accountDeps->SignInVerify(r.ctx, email, code); !st) {
    // Passing true keeps the code form open for another try, where a failed start returns to the
    // e-mail form.
    return signinRedirect(w, r, email, signinErrorText(st.error()), true);
  }
  // What was shared with the previous account is not this one's.
  forgetSharedList(rt);
  httpserver::Redirect(w, r, "/", 303);
}

void signin::signOut(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!rt->accountDeps->Session) return httpserver::NotFound(w);
  // Whatever came of it, the saved sign-in may be another now.
  signInChanged();
  if (auto st = rt->accountDeps->SignOut(); !st) {
    return redirectWithFlash(w, r, "/settings", "", "could not sign out: " + st.error().message());
  }
  forgetSharedList(rt);
  httpserver::Redirect(w, r, "/signin", 303);
}

}  // namespace qelconsole
