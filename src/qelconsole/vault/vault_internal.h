// The Vault page: keys, model endpoints and MCP servers. The page record,
// its rows and the helpers that fill them; the handlers are the free
// functions of vault.h (vault.cc for the page, keys and endpoints,
// vault_mcp.cc for MCP servers), the views beside them (vault_view.cc,
// vault_mcp_view.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/httpserver.h"
#include "qel/mcp/registry.h"
#include "qel/vault/providers.h"
#include "qel/vault/vault.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

struct MCPDeps;
struct VaultDeps;

// A stored key.
struct vaultRow {
  std::string Label, Provider, Purpose, PurposeLabel, Note, CreatedAt;
  std::string Endpoint;  // where the key is sent; empty when its provider has none
  std::string Model;
};

// A stored model endpoint.
struct endpointRow {
  std::string Label;     // the base-URL variable
  std::string Provider;  // the runtime
  std::string Purpose, PurposeLabel;
  std::string Endpoint;  // the base URL
  std::string Model;
  std::string KeyVar;
  std::string Note, CreatedAt;
};

// A registered MCP server.
struct mcpServerRow {
  std::string Label, BaseURL, CallPath, AuthKind, HeaderName, CreatedAt;
  bool Connected = false;
  bool NeedsConnect = false;
  std::string AuthNote, AuthError;
};

// The record of the "vault" page.
struct vaultData {
  pageMeta meta;
  std::string Flash, FlashErr;
  std::vector<vaultRow> Entries;
  std::vector<endpointRow> Endpoints;
  std::vector<qel::CloudProvider> Providers;
  std::vector<qel::LocalModelPreset> Runtimes;
  std::vector<qel::VaultPurpose> Purposes;
  std::string FormLabel, FormProvider, FormPurpose, FormModel;
  std::string LocalRuntime, LocalEndpoint, LocalModel, LocalLabel, LocalKeyVar, LocalPurpose;
  std::vector<std::string> TestModels;
  std::string TestNote, TestErr;
  std::vector<mcpServerRow> MCPServers;
  // Why the servers cannot be listed when mcp-servers.json is damaged:
  // said in their section, where the table would be.
  std::string MCPDamaged;
  std::vector<std::string> MCPAuthKinds;
  std::string MCPLabel, MCPBaseURL, MCPCallPath, MCPAuthKind, MCPHeaderName;
  std::string MCPTestServer, MCPTestToolset, MCPTestTool, MCPTestParams;
  bool MCPTestOK = false;
  std::string MCPTestOutput, MCPTestErr;
  bool MCPTestRan = false;
};

// The starting record of every handler of the page: the page meta and the
// four tables filled, everything else empty.
vaultData newVaultData();
// The posted field `key`, trimmed.
std::string trimmed(const httpserver::Values& f, std::string_view key);
// The rows of the keys and endpoints, then the MCP servers; a listing
// that fails extends FlashErr and leaves its rows out, but for a damaged
// mcp-servers.json, which sets MCPDamaged instead (and takes the same
// text out of FlashErr, so that a refused form says it once).
void fillVaultEntries(const VaultDeps& vault, const MCPDeps& mcp, vaultData& d);
void fillMCPServers(const MCPDeps& deps, vaultData& d);
// The label of a purpose: empty for "" and "any", else the purpose table's
// label, else the purpose itself.
std::string purposeBadge(std::string_view purpose);
// The tool output for display: JSON indented by two spaces with sorted
// keys and integers kept exact; anything else unchanged.
std::string prettyJSON(std::string_view text);

base::Status vaultView(html::Builder& b, const vaultData& d);
// The page's section of MCP servers (vault_mcp_view.cc).
void mcpSection(html::Builder& b, const vaultData& d);

}  // namespace qelconsole
