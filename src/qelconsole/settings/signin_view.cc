// The "signin" page: its own card without the sidebar, with the heartbeat.
#include "qelconsole/settings/signin_internal.h"

namespace qelconsole {

// Renders the sign-in card with one of two forms, chosen by CodeSent: the e-mail form posts to
// /signin, the code form to /signin/verify. The damage notice and the error banner are written
// before that choice, so they appear above either form. cardPageHead leaves main, body and html
// open, and the last three calls close them from the inside out.
base::Status signinView(html::Builder& b, const signinData& d) {
  cardPageHead(b, d.meta);
  b.elem("h1", "Sign in");
  b.elem("p", {{"class", "hint"}}, "We e-mail you a 6-digit code. There is no password.");
  if (!d.ConfigDamaged.empty()) b.elem("p", {{"class", "flash err"}, {"id", "config-damaged"}}, d.ConfigDamaged);
  flashBanners(b, "", d.FlashErr);
  if (d.CodeSent) {
    b.open("form", {{"method", "post"}, {"action", "/signin/verify"}, {"class", "signin-form"}});
    // Carries the address to the verify step, which reads it from the form.
    b.open("input", {{"type", "hidden"}, {"name", "email"}, {"value", d.Email}});
    b.open("p");
    b.text("Code sent to ");
    b.elem("strong", d.Email);
    b.close("p");
    b.elem("label", {{"for", "code"}}, "Code");
    // The pattern allows spaces and the length leaves room for them: "123 456" is 7 characters.
    // The verify handler removes them.
    b.open("input", {{"id", "code"},
                     {"name", "code"},
                     {"type", "text"},
                     {"inputmode", "numeric"},
                     {"pattern", "[0-9 ]*"},
                     {"maxlength", "8"},
                     {"autocomplete", "one-time-code"},
                     html::Attr::Flag("required", true),
                     html::Attr::Flag("autofocus", true)});
    b.elem("button", {{"type", "submit"}, {"class", "btn"}}, "Sign in");
    b.close("form");
    b.open("p", {{"class", "hint"}});
    // Without a query, both the e-mail and the sent mark are gone, so the page returns to an empty
    // e-mail form.
    b.elem("a", {{"href", "/signin"}}, "Use a different e-mail");
    b.text(" \u00b7 The code works once and expires in 10 minutes.");
    b.close("p");
  } else {
    b.open("form", {{"method", "post"}, {"action", "/signin"}, {"class", "signin-form"}});
    b.elem("label", {{"for", "email"}}, "E-mail");
    // After a failed start the address comes back through the query and is filled in again.
    b.open("input", {{"id", "email"},
                     {"name", "email"},
                     {"type", "email"},
                     {"value", d.Email},
                     {"autocomplete", "email"},
                     html::Attr::Flag("required", true),
                     html::Attr::Flag("autofocus", true)});
    b.elem("button", {{"type", "submit"}, {"class", "btn"}}, "Send code");
    b.close("form");
  }
  b.elem("p", {{"class", "hint small"}},
         "Your account is used to install agents from the store, publish and share your own, and keep your "
         "vault in sync between your devices. Agents always run on this machine.");
  b.close("main");
  b.close("body");
  b.close("html");
  return {};
}

}  // namespace qelconsole
