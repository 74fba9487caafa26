// The per-run tool dispatcher: a loopback HTTP endpoint that lives for one
// agent run. The agent posts tool requests to QEL_MCP_URL + "/v1/tools/call"
// with "Authorization: Bearer " + QEL_MCP_TOKEN; the dispatcher pins the
// tenant to "local" and hands the request to the resolver over the local
// registry, so the agent never sees a server's address or credential.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/mcp/mcp.h"
#include "base/context.h"
#include "base/error.h"
#include "httpserver/httpserver.h"
#include "qel/run/tool_dispatcher.h"

namespace qel {

// The largest tool request the dispatcher reads.
inline constexpr size_t kMaxToolRequestBytes = 4u << 20;

// The one answer (403) of a connection from another account of the
// machine, given before any of its requests is read.
inline constexpr std::string_view kOtherAccountRefusal =
    "this tool dispatcher answers only the account that started the run";

// None when no MCP server is registered; otherwise a dispatcher listening
// on 127.0.0.1 at a free port with a fresh token, over LocalMCPClient,
// serving only the account that runs it (another account's connection
// gets kOtherAccountRefusal at the socket, whatever it sends). A
// registry that is damaged (mcpregistry::ErrRegistryDamaged) still gets
// one, serving no server: one line on standard error says why, and every
// call that names a server is answered with the registry's error. Errors:
// the registry's others, the listener's, the random source's.
base::Result<std::optional<mcpDispatcher>> startMCPDispatcher();

// A dispatcher over `client`, whatever the registry holds. `stop` closes
// the listener at once and waits at most 2 seconds for calls in flight;
// a call still running then keeps what it uses alive until it ends.
base::Result<mcpDispatcher> startMCPDispatcherWith(std::shared_ptr<const adapters::mcp::Client> client);

// True when `header` is "Bearer " followed by `token` (white space around
// the token allowed), compared in time that does not depend on where the
// first difference lies.
bool validBearer(std::string_view header, std::string_view token);

// Serves "/v1/tools/call" for every method: 405 "use POST", 401
// "unauthorized", then the tool request answered through writeToolResponse.
// Every answer to a request without the token ends its connection
// (ResponseWriter::MarkUnauthenticated).
httpserver::Handler toolCallHandler(std::shared_ptr<const adapters::mcp::Client> client, std::string token);

// Status 200, "Content-Type: application/json", the reply's JSON and a
// line break.
void writeToolResponse(httpserver::ResponseWriter& w, const adapters::mcp::ToolResponse& resp);

// The runner's seam: startMCPDispatcher for each run.
class mcpToolDispatcher : public toolDispatcher {
 public:
  base::Result<std::optional<mcpDispatcher>> start(const base::Context& ctx) const override;
};

}  // namespace qel
