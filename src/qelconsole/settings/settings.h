// Settings (settings.cc, settings_view.cc), credential sync, and sign-in
// (signin.cc, signin_view.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole {

namespace settings {
// "GET /settings" and its form posts.
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void clearHistory(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void syncEnable(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void syncNow(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void syncOff(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void syncDelete(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace settings

namespace signin {
// The sign-in page, the code request and check, sign-out; only with
// accounts on.
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void start(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void verify(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void signOut(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace signin

// The four account fields of `d` set for the saved sign-in (the
// console's WithLiveAccount).
void setLiveAccount(AccountDeps& d);

}  // namespace qelconsole
