// The everyday pages: home (home.cc), library and flows builder
// (library.cc), an agent's page (agent.cc), the store (store.cc); their
// views and rows in library_view.cc and rows.cc.
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole::library {

void home(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void compose(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void agent(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void agentRemove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void store(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void storeInstall(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole::library
