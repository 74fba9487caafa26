// The vault page: keys and model endpoints (vault.cc), MCP servers and
// their OAuth connections (vault_mcp.cc); the views beside them
// (vault_view.cc, vault_mcp_view.cc).
#pragma once

#include <memory>

#include "qelconsole/core/runtime.h"

namespace qelconsole::vault {

// Request handlers for the vault page, all with one signature: the shared runtime, the response
// and the request. Adding or removing a key or endpoint answers success with a redirect to /vault,
// whose message page then reads from the query. A failed add renders the page itself with status
// 422, and testEndpoint renders its result without storing anything. The vault is reached through
// rt and listed anew for each rendering.
void page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void add(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void addEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void testEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void remove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void addMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void testMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void removeMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void connectMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void disconnectMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void mcpOAuthCallback(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole::vault
