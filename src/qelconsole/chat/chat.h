// Chat with an agent or a flow (chat.cc, chat_view.cc, composer.cc) and
// dictation (voice.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole::chat {

// The chat page and its thread fragment, for agents and flows.
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void thread(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
// A message: the run started, then a 303 back to the page.
void send(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
// "POST /voice/transcribe": a recording in, its text out.
void transcribe(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole::chat
