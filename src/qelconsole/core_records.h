// The records of the credentials, sync and model services that the console
// reaches through Deps, under the names the pages use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "qel/mcp/registry.h"
#include "qel/sync/sync.h"
#include "qel/vault/vault.h"
#include "qel/models/chat.h"

namespace qelconsole {

// A vault key or model endpoint as listed for the pages (never its secret).
using VaultEntry = qel::VaultEntry;

// A registered MCP server as listed for the pages (never its secret).
using MCPServerEntry = qel::MCPServerEntry;

// The counts of one credential sync, and the saved sync state.
using SyncResult = qel::SyncResult;
using SyncStatus = qel::SyncStatus;

// The chat records of the model calls.
using qel::ChatMessage;
using qel::ToolCall;
using qel::ToolDef;

}  // namespace qelconsole
