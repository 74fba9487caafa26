// The registry's own pieces beyond registry_file.h: the whole file's
// record, its path, the renewal lock, the base-URL check.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "qel/home/home_file.h"
#include "qel/mcp/registry.h"
#include "qel/mcp/registry_file.h"

namespace qel {

// "qel: no MCP server labeled %q", wrapping mcpregistry::ErrNoServer.
base::Error noServer(std::string_view label);

// The whole file: {"servers": [...]} in the order the rows were added.
struct mcpFile {
  std::vector<storedMCPServer> Servers;
};
base::Status decodeJSON(const base::OrderedJson& v, mcpFile& out);
base::OrderedJson ToJson(const mcpFile& in);

// Held by an OAuth token renewal from its read of the row to the storing of
// its result, so that one renewal of a connection runs at a time across
// this program's processes (the console, runs, orvel master): a flock on
// ".mcp-renewal.lock" in the home folder, and a mutex for the threads of
// this process. It is held across the token request, so it is not the
// registry lock: it is taken before mcpFileLock and never while holding
// it. Error: "qel: lock mcp renewal: %w".
base::Result<base::FileLock> acquireMCPRenewalLock();

// "mcp-servers.json" in the home folder, or the home folder's error.
base::Result<std::string> mcpFilePath();

// "http" when blank after trimming, otherwise as stored.
std::string mcpServerTransport(std::string_view transport);

// An http or https address with a host and without user information.
base::Status validateMCPBaseURL(std::string_view raw);

}  // namespace qel
