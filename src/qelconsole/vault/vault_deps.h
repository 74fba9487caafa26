// The console's dependencies on the vault and the model endpoints, and on
// the user's MCP servers and their OAuth connections (defaults in
// vault_deps.cc). Each touches its own files only: the vault's vault.json
// and vault.key, the MCP servers' mcp-servers.json.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "qelconsole/core/deps_common.h"

namespace qel {
struct MCPServerEntry;
struct VaultEntry;
}  // namespace qel

namespace qelconsole {

// A vault key or model endpoint as listed for the pages (never its secret).
using VaultEntry = qel::VaultEntry;

// A registered MCP server as listed for the pages (never its secret).
using MCPServerEntry = qel::MCPServerEntry;

// qel::VaultList, VaultKeyCheck, VaultAdd, VaultDelete, VaultDeleteEntry, VaultResolve,
// VaultAddEndpoint, VaultRunEnv, VaultEnvForPurpose, PingLocalModel.
struct VaultDeps : depsNames {
  std::function<R<std::vector<VaultEntry>>()> VaultList;
  // Whether vault.key is missing while values sealed with it remain.
  std::function<Status()> VaultKeyCheck;
  std::function<Status(const std::string& label, const std::string& provider, const std::string& value,
                       const std::string& note, const std::string& purpose, const std::string& model)>
      VaultAdd;
  std::function<Status(const std::string& label)> VaultDelete;
  std::function<Status(const std::string& label, const std::string& purpose)> VaultDeleteEntry;
  std::function<R<std::map<std::string, std::string>>(const std::vector<std::string>& names)> VaultResolve;
  std::function<Status(const std::string& label, const std::string& runtime, const std::string& endpoint,
                       const std::string& keyVar, const std::string& apiKey, const std::string& model,
                       const std::string& note, const std::string& purpose)>
      VaultAddEndpoint;
  std::function<R<std::map<std::string, std::string>>()> VaultRunEnv;
  std::function<R<std::map<std::string, std::string>>(const std::string& purpose)> VaultEnvForPurpose;
  std::function<R<std::vector<std::string>>(const Ctx&, const std::string& endpoint, const std::string& apiKey)>
      TestEndpoint;
};

// qel::MCPServerList, MCPServerAdd, MCPServerDelete, CallLocalMCPTool,
// MCPConnectStart, MCPConnectComplete, MCPConnectRefused, MCPDisconnect.
struct MCPDeps : depsNames {
  std::function<R<std::vector<MCPServerEntry>>()> MCPServers;
  std::function<Status(const std::string& label, const std::string& baseURL, const std::string& callPath,
                       const std::string& authKind, const std::string& headerName, const std::string& secret)>
      MCPServerAdd;
  std::function<Status(const std::string& label)> MCPServerDelete;
  // (ok, text): a failing tool gives ok false and its error text.
  std::function<R<std::pair<bool, std::string>>(const Ctx&, const std::string& server, const std::string& toolset,
                                                const std::string& tool, const base::Json& params)>
      MCPTestTool;
  std::function<R<std::string>(const Ctx&, const std::string& label, const std::string& redirect)> MCPConnectStart;
  std::function<R<std::string>(const Ctx&, const std::string& state, const std::string& code)> MCPConnectComplete;
  // The authorization server refused the attempt of `state`: its label.
  std::function<R<std::string>(const std::string& state)> MCPConnectRefused;
  std::function<Status(const std::string& label)> MCPDisconnect;
};

// Give every empty field their default.
void fillVaultDefaults(VaultDeps& d);
void fillMCPDefaults(MCPDeps& d);

}  // namespace qelconsole
