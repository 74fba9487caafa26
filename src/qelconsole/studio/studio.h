// Studio: home and projects (studio.cc), the editor and its test run
// (studio_edit.cc), publishing and sharing (studio_share.cc), each page's
// view in the _view.cc file beside it; what they share in studio_common.cc.
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole {

namespace studio {
// Declares the handlers behind Studio's pages and form posts, and the factories for the state they
// share between requests. All handlers have the same signature and return nothing, so the outcome,
// failures included, has to be written to the response. The account cache and the push guard are
// made by the factories and held by shared pointer.
void home(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void create(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void open(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void connect(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void forget(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void edit(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void save(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void fileNew(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void fileDelete(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void test(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void push(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void sharePage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void shareAdd(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void shareRemove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void shareVisibility(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace studio

// Both types are only declared here, so code that merely holds a shared pointer to them does not
// need their definitions.
struct meCache;
struct pushGuard;
// The factories are defined in studio_common.cc because make_shared needs the complete types,
// which a user of this header does not have.
std::shared_ptr<meCache> newMeCache();
std::shared_ptr<pushGuard> newPushGuard();

}  // namespace qelconsole
