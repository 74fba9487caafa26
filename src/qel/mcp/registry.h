// The user's own MCP servers: the list shown on the vault page, adding and
// deleting a server, the source that tool calls load a server from, and
// the one-off test call. Kept in mcp-servers.json in the home folder with
// every secret sealed by the vault key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/mcp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "mcpregistry/mcpregistry.h"

namespace qel {

// A registered server as listed for the pages; never holds a secret or a
// token.
struct MCPServerEntry {
  std::string Label;           // "label"
  std::string BaseURL;         // "base_url"
  std::string CallPath;        // "call_path", "/v1/tools/call" when none is stored
  std::string AuthKind;        // "auth_kind": "none", "bearer" or "header"
  std::string AuthHeaderName;  // "auth_header_name", left out when empty
  base::SysTime CreatedAt{};   // "created_at"
  std::string AuthState;       // "auth_state", left out when empty
  std::string AuthNote;        // "auth_note", left out when empty
  std::string OAuthLastError;  // "oauth_last_error", left out when empty

  bool IsConnected() const { return AuthState == "authorized"; }
  bool NeedsConnect() const { return AuthState == "required"; }
};
base::OrderedJson ToJson(const MCPServerEntry& in);
base::Status decodeJSON(const base::OrderedJson& v, MCPServerEntry& out);

// The registered servers, newest first (equal times keep file order).
base::Result<std::vector<MCPServerEntry>> MCPServerList();

// Registers a server. The label is trimmed and must be new in any letter
// case; the base URL must be an http or https address with a host and no
// user information; kind "none" stores no secret, "bearer" and "header"
// seal the secret as typed (surrounding spaces included). Nothing is
// written when a check fails.
base::Status MCPServerAdd(std::string_view label, std::string_view baseURL, std::string_view callPath,
                          std::string_view authKind, std::string_view headerName, std::string_view secret);

// Removes every server whose label equals the trimmed label in any letter
// case: "qel: no MCP server labeled %q" when there is none.
base::Status MCPServerDelete(std::string_view label);

// Loads a registered server for a tool call with its secret opened. A
// label that no row has fails with an error that wraps
// mcpregistry::ErrNoServer ("qel: no MCP server labeled %q").
class LocalConfigSource : public mcpregistry::Source {
 public:
  base::Result<mcpregistry::Server> LoadDecryptedByTenantLabel(const base::Context& ctx, std::string_view tenant,
                                                               std::string_view label) const override;
};

// Answers the tool requests that name no server.
class noLocalFallback : public adapters::mcp::Client {
 public:
  base::Result<adapters::mcp::ToolResponse> CallTool(const base::Context& ctx,
                                                     const adapters::mcp::ToolRequest& req) const override;
};

// The resolver over this machine's registry: LocalConfigSource,
// noLocalFallback and a whole-call time-out of 60 seconds.
std::shared_ptr<adapters::mcp::Resolver> LocalMCPClient();

// One tool call on a registered server, as the vault page's test makes it:
// "qel: name a registered MCP server" for a blank label, "qel: toolset and
// tool name are required" for a blank toolset or tool; absent parameters
// are sent as an empty object.
base::Result<adapters::mcp::ToolResponse> CallLocalMCPTool(const base::Context& ctx, std::string_view label,
                                                           std::string_view toolset, std::string_view tool,
                                                           std::optional<base::Json> params);

}  // namespace qel
