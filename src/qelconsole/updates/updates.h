// Updates: the page, the install and its confirmation (updates.cc,
// updates_view.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole {

namespace updates {
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void apply(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void confirm(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace updates

struct releaseCache;
std::shared_ptr<releaseCache> newReleaseCache();
// The home page's banner: "Beta release %s is available", or "".
std::string updateBanner(const std::shared_ptr<Runtime>& rt, const base::Context& ctx);

}  // namespace qelconsole
