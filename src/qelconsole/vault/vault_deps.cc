// The defaults of the vault and MCP server dependencies.
#include "qelconsole/vault/vault_deps.h"

#include "qel/mcp/connect.h"
#include "qel/mcp/registry.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"

namespace qelconsole {

// Connects the console's vault and MCP server dependencies to the qel functions behind them, one
// lambda for each field. Both functions pass each field through orDefault, so a caller can set its
// own function first and have the rest filled in. The handlers then call through these fields and
// not qel directly, which is why they must be filled before a request is served.
void fillVaultDefaults(VaultDeps& d) {
  using Ctx = base::Context;
  orDefault(d.VaultList, [] { return qel::VaultList(); });
  orDefault(d.VaultKeyCheck, [] { return qel::VaultKeyCheck(); });
  // All six arguments are strings, so swapping two still compiles. The note comes before the
  // purpose and the model is last.
  orDefault(d.VaultAdd, [](const std::string& label, const std::string& provider, const std::string& value,
                           const std::string& note, const std::string& purpose, const std::string& model) {
    return qel::VaultAdd(label, provider, value, note, purpose, model);
  });
  orDefault(d.VaultDelete, [](const std::string& label) { return qel::VaultDelete(label); });
  orDefault(d.VaultDeleteEntry,
            [](const std::string& label, const std::string& purpose) { return qel::VaultDeleteEntry(label, purpose); });
  orDefault(d.VaultResolve, [](const std::vector<std::string>& names) { return qel::VaultResolve(names); });
  // The order differs from VaultAdd: here the model comes before the note and the purpose is last.
  // Check both when changing a call.
  orDefault(d.VaultAddEndpoint, [](const std::string& label, const std::string& runtime, const std::string& endpoint,
                                   const std::string& keyVar, const std::string& apiKey, const std::string& model,
                                   const std::string& note, const std::string& purpose) {
    return qel::VaultAddEndpoint(label, runtime, endpoint, keyVar, apiKey, model, note, purpose);
  });
  orDefault(d.VaultRunEnv, [] { return qel::VaultRunEnv(); });
  orDefault(d.VaultEnvForPurpose, [](const std::string& purpose) { return qel::VaultEnvForPurpose(purpose); });
  // The one vault field whose name differs from its function: it asks the server at the endpoint
  // directly and takes the caller's context, unlike the vault fields above.
  orDefault(d.TestEndpoint, [](const Ctx& ctx, const std::string& endpoint, const std::string& apiKey) {
    return qel::PingLocalModel(ctx, endpoint, apiKey);
  });
}

void fillMCPDefaults(MCPDeps& d) {
  using Ctx = base::Context;
  orDefault(d.MCPServers, [] { return qel::MCPServerList(); });
  orDefault(d.MCPServerAdd, [](const std::string& label, const std::string& baseURL, const std::string& callPath,
                               const std::string& authKind, const std::string& headerName, const std::string& secret) {
    return qel::MCPServerAdd(label, baseURL, callPath, authKind, headerName, secret);
  });
  orDefault(d.MCPServerDelete, [](const std::string& label) { return qel::MCPServerDelete(label); });
  // A failed reply gives its error text; a successful one its data.
  orDefault(d.MCPTestTool,
            [](const Ctx& ctx, const std::string& server, const std::string& toolset, const std::string& tool,
               const base::Json& params) -> base::Result<std::pair<bool, std::string>> {
              // A call that gives no reply at all returns its error from here, while a reply that
              // reports failure is still a value, with false in front. The lambda names its return
              // type because an error and a pair must both convert to it.
              ORVEL_ASSIGN_OR_RETURN(adapters::mcp::ToolResponse res,
                                     qel::CallLocalMCPTool(ctx, server, toolset, tool, params));
              // The text is moved out of res, which is local and not read again.
              if (!res.Success) return std::pair<bool, std::string>{false, std::move(res.Error)};
              return std::pair<bool, std::string>{true, std::move(res.Data)};
            });
  // This step and the completing one take the caller's context; the refusal below needs only the
  // state.
  orDefault(d.MCPConnectStart, [](const Ctx& ctx, const std::string& label, const std::string& redirect) {
    return qel::MCPConnectStart(ctx, label, redirect);
  });
  orDefault(d.MCPConnectComplete, [](const Ctx& ctx, const std::string& state, const std::string& code) {
    return qel::MCPConnectComplete(ctx, state, code);
  });
  orDefault(d.MCPConnectRefused, [](const std::string& state) { return qel::MCPConnectRefused(state); });
  orDefault(d.MCPDisconnect, [](const std::string& label) { return qel::MCPDisconnect(label); });
}

}  // namespace qelconsole
