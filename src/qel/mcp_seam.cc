#include "qel/mcp_seam.h"

namespace qel {

// No MCP servers can be registered yet, so no run needs a dispatcher.
base::Result<std::optional<mcpDispatcher>> startMCPDispatcher(const base::Context&) {
  return std::optional<mcpDispatcher>();
}

}  // namespace qel
