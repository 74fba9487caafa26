// The interop endpoints for other programs on this machine: the
// OpenAI-compatible chat completions (compat_openai.cc), the A2A card and
// message (interop_a2a.cc), the MCP endpoint (interop_mcp.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole::interop {

void openAICompletions(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void a2aCard(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void a2aMessage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void mcpEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole::interop
