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
#include "qel/sync/sync.h"
#include "qel/vault/vault.h"

namespace qelconsole {

// Wrapped by the answer of every service that is not in this build yet.
extern const base::Error ErrNotAvailableYet;
// "<what> is not available yet in this build", wrapping ErrNotAvailableYet.
base::Error NotAvailableYet(std::string_view what);

// A vault key or model endpoint as listed for the pages (never its secret).
using VaultEntry = qel::VaultEntry;

// A registered MCP server as listed for the pages (never its secret).
struct MCPServerEntry {
  std::string Label;
  std::string BaseURL;
  std::string CallPath;
  std::string AuthKind;
  std::string AuthHeaderName;
  base::SysTime CreatedAt;
  std::string AuthState;  // "", "required", "authorized" or "discovery_failed"
  std::string AuthNote;
  std::string OAuthLastError;
  bool IsConnected() const { return AuthState == "authorized"; }
  bool NeedsConnect() const { return AuthState == "required"; }
};

// The counts of one credential sync, and the saved sync state.
using SyncResult = qel::SyncResult;
using SyncStatus = qel::SyncStatus;

// One tool call asked for by a chat model.
struct ToolCall {
  std::string ID;
  std::string Type;
  struct {
    std::string Name;
    std::string Arguments;  // JSON text
  } Function;
};

// One chat-completions message.
struct ChatMessage {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};

// One tool offered to a chat model.
struct ToolDef {
  std::string Name;
  std::string Description;
  std::string ParametersJSON;  // the JSON schema of its arguments
};

}  // namespace qelconsole
