// The everyday pages: home, library and flows builder, an agent's page, the
// store. Their handlers are in library.cc, their views in library_view.cc,
// the rows and small texts they share in rows.cc.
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
