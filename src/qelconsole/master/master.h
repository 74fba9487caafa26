// orvel-master: the page, its posts and its event stream (master.cc,
// master_view.cc), the tools it proposes (master_toolbox.cc), the one
// conversation (master_state.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole {

namespace master {
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void send(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void approve(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void reset(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void events(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace master

class masterState;
std::shared_ptr<masterState> newMasterState();

}  // namespace qelconsole
