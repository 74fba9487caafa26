// The per-run tool dispatcher a run starts when the user has MCP servers.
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
  std::function<void()> stop;
};

// None when no MCP server is registered.
base::Result<std::optional<mcpDispatcher>> startMCPDispatcher(const base::Context& ctx);

}  // namespace qel
