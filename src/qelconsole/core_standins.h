// Records of the credentials, models and tools services that the console
// reaches through Deps and that this build does not carry yet. Each keeps
// the fields the console reads, under the services' own names; when the
// service lands, its record replaces the one here (a `using` line) and the
// Deps field's default calls the real operation.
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

// Wrapped by the answer of every service that is not in this build yet.
extern const base::Error ErrNotAvailableYet;
// "<what> is not available yet in this build", wrapping ErrNotAvailableYet.
base::Error NotAvailableYet(std::string_view what);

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
