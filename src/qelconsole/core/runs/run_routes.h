// The run page and its event stream: the routes of the runs library.
#pragma once
#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole::core {

// "GET /runs/{id}": the page of one run (run_page.cc).
void runPage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
// "GET /runs/{id}/events": its server-sent events.
void runEvents(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole::core
