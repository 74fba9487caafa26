// The per-run tool dispatcher: the loopback endpoint through which an
// agent calls the user's MCP servers. The runner only starts and stops it
// through this interface; the implementation comes from the MCP package
// and is chosen where the core is assembled (qel/qel.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qel {

struct mcpDispatcher {
  std::string url;    // its loopback address, handed over as QEL_MCP_URL
  std::string token;  // its bearer token, handed over as QEL_MCP_TOKEN
  // Called once by the runner when the run ends, after the agent process.
  std::function<void()> stop;
};

class toolDispatcher {
 public:
  virtual ~toolDispatcher() = default;
  // Starts the dispatcher for one run; none when no MCP server is
  // registered. An error ends the run before the agent starts.
  virtual base::Result<std::optional<mcpDispatcher>> start(const base::Context& ctx) const = 0;
};

}  // namespace qel
