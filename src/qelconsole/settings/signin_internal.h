// Sign-in helpers shared by the gate, the sign-in pages and their tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/httpserver.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

// The device label sent with a sign-in code: the host name trimmed (or
// "orvel app" when blank), then " (", the running system's name, ")".
std::string deviceName();
// The same for a given host name and system name.
std::string deviceNameFor(std::string_view hostName, std::string_view system);

// The store's own words for a failed sign-in, or "Couldn't reach the store.
// Check your connection and try again.".
std::string signinErrorText(const base::Error& err);

// 303 to "/signin" with the query keys email (when not empty), sent=1
// (when the code was sent) and flasherr (when not empty), in key order.
void signinRedirect(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& email,
                    const std::string& errText, bool codeSent);

// The record of the "signin" page.
struct signinData {
  pageMeta meta;
  std::string FlashErr;
  std::string Email;
  bool CodeSent = false;
  // Why the saved sign-in cannot be read, when config.json is damaged: the
  // page says so above its form, and that signing in keeps the file.
  std::string ConfigDamaged;
};

// The sign-in page's words for a damaged config.json, its cause (`why`,
// outside text) cut at 300 bytes.
std::string configDamagedText(std::string_view why);
base::Status signinView(html::Builder& b, const signinData& d);

}  // namespace qelconsole
