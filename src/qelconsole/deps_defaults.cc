// The default of every Deps field that the caller left empty: the core's
// operations over a store client made afresh from the saved sign-in.
#include "agentspec/agentspec.h"
#include "qel/qel.h"
#include "qel/mcp/connect.h"
#include "qel/mcp/registry.h"
#include "qel/models/chat.h"
#include "qel/models/media.h"
#include "qel/store/store_client.h"
#include "qel/sync/sync.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"
#include "qelconsole/console.h"
#include "qelconsole/deps_internal.h"

namespace qelconsole {

qel::Client sessionClient() { return qel::NewClient(qel::LoadOrDefault()); }
qel::Client storeClient() { return qel::NewClient(qel::LoadOrDefault()); }

namespace {

template <typename F, typename G>
void orDefault(F& field, G&& value) {
  if (!field) field = std::forward<G>(value);
}

}  // namespace

void fillDefaults(Deps& d) {
  using Ctx = base::Context;
  orDefault(d.ListInstalled, [] { return qel::ListInstalled(); });
  orDefault(d.Resolve, [](const std::string& ref) { return qel::ResolveInstalled(ref); });
  orDefault(d.Run, [](const Ctx& ctx, const std::string& ref, const qel::RunOptions& o) { return qel::Run(ctx, ref, o); });
  orDefault(d.RunFlow, [](const Ctx& ctx, const std::vector<std::string>& refs, const qel::RunOptions& o,
                          const qel::FlowMemberFunc& progress) { return qel::RunFlow(ctx, refs, o, progress); });
  orDefault(d.Me, [](const Ctx& ctx) { return sessionClient().Me(ctx); });
  orDefault(d.MyAgents, [](const Ctx& ctx) -> base::Result<std::vector<qel::Agent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::AgentsResponse r, sessionClient().MyAgents(ctx));
    return std::move(r.Agents);
  });
  orDefault(d.PushFolder, [](const Ctx& ctx, const std::string& dir) -> base::Result<qel::PushResult> {
    ORVEL_ASSIGN_OR_RETURN(agentspec::Package pkg, agentspec::LoadDir(dir));
    return qel::Push(ctx, sessionClient(), pkg);
  });
  orDefault(d.Grants, [](const Ctx& ctx, const std::string& id) { return sessionClient().Grants(ctx, id); });
  orDefault(d.UpdateGrants, [](const Ctx& ctx, const std::string& id, const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) {
    return sessionClient().UpdateGrants(ctx, id, add, remove);
  });
  orDefault(d.SetVisibility, [](const Ctx& ctx, const std::string& id, const std::string& v) {
    return sessionClient().SetVisibility(ctx, id, v);
  });
  orDefault(d.Handoff, [](const Ctx& ctx, const std::string& next) { return sessionClient().Handoff(ctx, next); });
  orDefault(d.RunFolder,
            [](const Ctx& ctx, const std::string& dir, const qel::RunOptions& o) { return qel::RunFolder(ctx, dir, o); });
  orDefault(d.SharedList, [](const Ctx& ctx) -> base::Result<std::vector<qel::SharedAgent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::SharedResponse r, sessionClient().SharedWithMe(ctx));
    return std::move(r.Agents);
  });
  orDefault(d.InstallShared,
            [](const Ctx& ctx, const qel::SharedAgent& a) { return qel::InstallShared(ctx, sessionClient(), a); });
  orDefault(d.SyncShared, [](const Ctx& ctx) { return qel::SyncShared(ctx, sessionClient()); });
  orDefault(d.Acknowledge, [](const std::string& ref) { return qel::AcknowledgeShared(ref); });
  orDefault(d.Search, [](const Ctx& ctx, const qel::SearchOptions& o) -> base::Result<std::vector<qel::Agent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::AgentsResponse r, storeClient().Search(ctx, o));
    return std::move(r.Agents);
  });
  orDefault(d.Install, [](const Ctx& ctx, const std::string& ref) { return qel::Install(ctx, storeClient(), ref); });
  orDefault(d.Remove, [](const std::string& id) { return qel::Remove(id); });
  orDefault(d.ServerURL, [] { return qel::LoadOrDefault().ServerURL(); });
  orDefault(d.HomeDir, []() -> std::string {
    auto h = qel::Home();
    return h ? *h : std::string();
  });
  orDefault(d.Releases,
            [](const Ctx& ctx) { return qel::FetchReleaseManifest(ctx, qel::LoadOrDefault().ServerURL()); });
  orDefault(d.ApplyUpdate, [](const Ctx& ctx, const std::string& base, const releases::Release& rel) -> base::Status {
    ORVEL_ASSIGN_OR_RETURN(std::string exe, qel::ExecutablePath());
    return qel::ApplyUpdate(ctx, base, exe, rel);
  });

  // The vault and the model endpoint probe.
  orDefault(d.VaultList, [] { return qel::VaultList(); });
  orDefault(d.VaultAdd, [](const std::string& label, const std::string& provider, const std::string& value,
                           const std::string& note, const std::string& purpose, const std::string& model) {
    return qel::VaultAdd(label, provider, value, note, purpose, model);
  });
  orDefault(d.VaultDelete, [](const std::string& label) { return qel::VaultDelete(label); });
  orDefault(d.VaultDeleteEntry,
            [](const std::string& label, const std::string& purpose) { return qel::VaultDeleteEntry(label, purpose); });
  orDefault(d.VaultResolve, [](const std::vector<std::string>& names) { return qel::VaultResolve(names); });
  orDefault(d.VaultAddEndpoint,
            [](const std::string& label, const std::string& runtime, const std::string& endpoint,
               const std::string& keyVar, const std::string& apiKey, const std::string& model, const std::string& note,
               const std::string& purpose) {
              return qel::VaultAddEndpoint(label, runtime, endpoint, keyVar, apiKey, model, note, purpose);
            });
  orDefault(d.VaultRunEnv, [] { return qel::VaultRunEnv(); });
  orDefault(d.VaultEnvForPurpose, [](const std::string& purpose) { return qel::VaultEnvForPurpose(purpose); });
  orDefault(d.TestEndpoint, [](const Ctx& ctx, const std::string& endpoint, const std::string& apiKey) {
    return qel::PingLocalModel(ctx, endpoint, apiKey);
  });

  // The user's MCP servers and their OAuth connections.
  orDefault(d.MCPServers, [] { return qel::MCPServerList(); });
  orDefault(d.MCPServerAdd, [](const std::string& label, const std::string& baseURL, const std::string& callPath,
                               const std::string& authKind, const std::string& headerName, const std::string& secret) {
    return qel::MCPServerAdd(label, baseURL, callPath, authKind, headerName, secret);
  });
  orDefault(d.MCPServerDelete, [](const std::string& label) { return qel::MCPServerDelete(label); });
  // A failed reply gives its error text; a successful one its data.
  orDefault(d.MCPTestTool, [](const Ctx& ctx, const std::string& server, const std::string& toolset,
                              const std::string& tool,
                              const base::Json& params) -> base::Result<std::pair<bool, std::string>> {
    ORVEL_ASSIGN_OR_RETURN(adapters::mcp::ToolResponse res, qel::CallLocalMCPTool(ctx, server, toolset, tool, params));
    if (!res.Success) return std::pair<bool, std::string>{false, std::move(res.Error)};
    return std::pair<bool, std::string>{true, std::move(res.Data)};
  });
  orDefault(d.MCPConnectStart, [](const Ctx& ctx, const std::string& label, const std::string& redirect) {
    return qel::MCPConnectStart(ctx, label, redirect);
  });
  orDefault(d.MCPConnectComplete, [](const Ctx& ctx, const std::string& state, const std::string& code) {
    return qel::MCPConnectComplete(ctx, state, code);
  });
  orDefault(d.MCPDisconnect, [](const std::string& label) { return qel::MCPDisconnect(label); });
  // Credential sync, acting for the signed-in user.
  orDefault(d.SyncStatus, [] { return qel::LoadSyncStatus(); });
  orDefault(d.SyncEnable,
            [](const Ctx& ctx, const std::string& passphrase, bool startOver) -> base::Result<SyncResult> {
              qel::SyncOutcome o = qel::SyncEnable(ctx, sessionClient(), passphrase, startOver);
              if (o.Err) return base::Fail(o.Err);
              return o.Result;
            });
  orDefault(d.SyncNow, [](const Ctx& ctx) -> base::Result<SyncResult> {
    qel::SyncOutcome o = qel::SyncNow(ctx, sessionClient());
    if (o.Err) return base::Fail(o.Err);
    return o.Result;
  });
  orDefault(d.SyncOff, [] { return qel::SyncOff(); });
  orDefault(d.SyncDeleteCopy, [](const Ctx& ctx) { return qel::SyncDeleteCopy(ctx, sessionClient()); });

  orDefault(d.Transcribe, [](const Ctx& ctx, const std::string& audio, const std::map<std::string, std::string>& vars) {
    return qel::TranscribeAudio(ctx, audio, vars);
  });

  // Last: the model call captures the VaultEnvForPurpose in force now.
  orDefault(d.MasterLLM, [env = d.VaultEnvForPurpose](const Ctx& ctx, const std::vector<ChatMessage>& messages,
                                                        const std::vector<ToolDef>& tools,
                                                        const qel::TokenFunc& onText) -> base::Result<ChatMessage> {
    ORVEL_ASSIGN_OR_RETURN(auto vars, env("chat"));
    return qel::StreamChatCompletion(ctx, vars, "", messages, onText, tools);
  });
}

}  // namespace qelconsole
