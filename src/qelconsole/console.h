// The console: the app's pages and form posts, served over HTTP on the
// loopback interface (with the interop endpoints of later pages).
//
// The shell builds one Server per process with New, calls StartBackground,
// serves Handler() until it stops, shuts the HTTP server down and calls
// Close. Everything the console does beyond its own pages goes through
// Deps, a record of function values that New fills with the core's
// operations wherever the caller left a field empty.
//
// How to add a page: write its handler as a member of Server in a file of
// its own (declared below in the group of its route table entry), render
// it with render() (render.h) from a view function over html::Builder, and
// add one line to the route table in routes.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "httpserver/httpserver.h"
#include "qel/flow/flow.h"
#include "qel/home/config.h"
#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qel/run/run_options.h"
#include "qel/store/store_records.h"
#include "qel/update/update.h"
#include "qelconsole/core_records.h"
#include "qelconsole/sse.h"
#include "qelconsole/sync_debounce.h"
#include "releases/releases.h"

namespace httpserver {
class Router;
}
namespace qel {
struct StudioProject;
}
namespace orvelmaster::orchestrator {
struct MasterEvent;
}
namespace adapters::mcp {
struct ExportedTool;
struct Request;
}
namespace openaicompat {
struct Request;
}

namespace qelconsole {

struct studioAccount;
struct meCache;
struct pushGuard;
class runStore;
class chatHistory;
struct chatTarget;
struct chatMsg;
struct composer;
struct storeData;
class masterState;
struct runRecord;
struct runRequest;
struct runTasks;
struct runOutcome;
struct syncView;
using runBody = std::function<runOutcome(const base::Context& ctx, int64_t id)>;
struct sharedCache;
struct sharedSection;
struct sharedTimings;
struct releaseCache;

// The console's dependencies. New gives every empty function field the
// core's default (the list beside each); the shell sets CurrentVersion,
// OpenURL, RequestRestart and, through WithLiveAccount, the four account
// fields, which have no default.
struct Deps {
  using Ctx = base::Context;
  template <typename T>
  using R = base::Result<T>;
  using Status = base::Status;

  std::function<R<std::vector<qel::InstalledAgent>>()> ListInstalled;               // qel::ListInstalled
  std::function<R<qel::InstalledAgent>(const std::string& ref)> Resolve;            // qel::ResolveInstalled
  std::function<R<qel::RunResult>(const Ctx&, const std::string& ref, const qel::RunOptions&)> Run;  // qel::Run
  // qel::RunFlow: the result as far as the flow got, and the error that
  // ended it.
  std::function<qel::FlowOutcome(const Ctx&, const std::vector<std::string>& refs, const qel::RunOptions&,
                                 const qel::FlowMemberFunc& progress)>
      RunFlow;
  // Accounts: empty turns them off (no sign-in gate, the sign-in routes
  // answer 404). The shell sets qel::LoadOrDefault.
  std::function<qel::Config()> Session;
  std::function<Status(const Ctx&, const std::string& email)> SignInStart;                          // shell
  std::function<Status(const Ctx&, const std::string& email, const std::string& code)> SignInVerify;  // shell
  std::function<Status()> SignOut;                                                                    // shell
  std::function<R<qel::Me>(const Ctx&)> Me;                                                          // Client::Me
  std::function<R<std::vector<qel::Agent>>(const Ctx&)> MyAgents;                                    // Client::MyAgents
  std::function<R<qel::PushResult>(const Ctx&, const std::string& dir)> PushFolder;  // agentspec::LoadDir + Push
  std::function<R<qel::GrantsResponse>(const Ctx&, const std::string& agentID)> Grants;
  std::function<R<qel::GrantsResponse>(const Ctx&, const std::string& agentID, const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove)>
      UpdateGrants;
  std::function<R<qel::Agent>(const Ctx&, const std::string& agentID, const std::string& visibility)> SetVisibility;
  std::function<R<std::string>(const Ctx&, const std::string& next)> Handoff;
  std::function<R<qel::RunResult>(const Ctx&, const std::string& dir, const qel::RunOptions&)> RunFolder;
  // Opens a web link; may stay empty (its reader then shows the address).
  std::function<Status(const std::string& url)> OpenURL;
  std::function<R<std::vector<qel::SharedAgent>>(const Ctx&)> SharedList;
  std::function<R<qel::InstallResult>(const Ctx&, const qel::SharedAgent&)> InstallShared;
  std::function<R<qel::SharedSyncReport>(const Ctx&)> SyncShared;
  std::function<Status(const std::string& ref)> Acknowledge;
  std::function<R<std::vector<qel::Agent>>(const Ctx&, const qel::SearchOptions&)> Search;
  std::function<R<qel::InstallResult>(const Ctx&, const std::string& ref)> Install;
  std::function<R<qel::InstalledAgent>(const std::string& agentID)> Remove;
  std::function<std::string()> ServerURL;
  std::function<std::string()> HomeDir;  // "" when there is none
  std::string CurrentVersion;            // shell: the build version
  std::function<R<qel::FetchedReleases>(const Ctx&)> Releases;
  std::function<Status(const Ctx&, const std::string& downloadBase, const releases::Release&)> ApplyUpdate;
  std::function<void()> RequestRestart;  // shell: never blocks

  // The vault and model endpoints (qel::VaultList, VaultAdd, VaultDelete,
  // VaultDeleteEntry, VaultResolve, VaultAddEndpoint, VaultRunEnv,
  // VaultEnvForPurpose, PingLocalModel); the MCP servers and their OAuth
  // connections (qel::MCPServerList, MCPServerAdd, MCPServerDelete,
  // CallLocalMCPTool, MCPConnectStart, MCPConnectComplete, MCPDisconnect);
  // credential sync further down.
  std::function<R<std::vector<VaultEntry>>()> VaultList;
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
  std::function<Status(const std::string& label)> MCPDisconnect;
  // Credential sync (qel::LoadSyncStatus, SyncEnable, SyncNow, SyncOff,
  // SyncDeleteCopy, the store calls with a client from sessionClient).
  std::function<::qelconsole::SyncStatus()> SyncStatus;
  std::function<R<SyncResult>(const Ctx&, const std::string& passphrase, bool startOver)> SyncEnable;
  std::function<R<SyncResult>(const Ctx&)> SyncNow;
  std::function<Status()> SyncOff;
  std::function<Status(const Ctx&)> SyncDeleteCopy;
  std::function<R<std::string>(const Ctx&, const std::string& audio, const std::map<std::string, std::string>& vars)>
      Transcribe;
  // Made last by New: it captures the VaultEnvForPurpose in force then.
  std::function<R<ChatMessage>(const Ctx&, const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                               const qel::TokenFunc& onText)>
      MasterLLM;

  // The secret of this launch (shell: 32 random bytes from the kernel,
  // hex). Every route but the heartbeat, the static files and the OAuth
  // callback answers only a request that carries it: the console's cookie
  // (set when a page is opened with "?key=" and the secret), or
  // "Authorization: Bearer " and the secret. Empty turns the check off.
  std::string LaunchSecret;
};

// The four account fields of `d` set for the saved sign-in: Session reads
// qel::LoadOrDefault afresh on every call; SignInStart and SignInVerify
// call the store (e-mail code sign-in, saving the token on success);
// SignOut forgets the token. Nothing else changes.
Deps WithLiveAccount(Deps d);

// The limits of the HTTP server that serves Handler(): the request header
// within 5 seconds, the whole request within 30, each write within 30, an
// idle connection kept 60; bodies are read by the route table, each within
// its route's limit, after the loopback guard has let the request in.
httpserver::ServerOptions HTTPOptions();

// Request body limits of the routes that take more than 1 MiB or read
// their bodies themselves: the interop endpoints; a chat post and a
// dictation post, which carry files (their parsers hold the budgets of
// chat.h).
inline constexpr size_t kInteropBody = 4194304;
inline constexpr size_t kChatBody = (64u << 20) + (1u << 20);
inline constexpr size_t kVoiceBody = 64u << 20;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind its wrappers: loopback guard, activity stamp,
  // sign-in gate (when Session is set), router. Call once; the handler
  // refers to this Server, which must outlive it.
  httpserver::Handler Handler();
  // Starts the console's background work: the shared-agent access check,
  // 10 seconds from now and then 3 hours after each check, until Close.
  // Call once.
  void StartBackground();
  // Cancels the base context: runs in flight end (their agent processes
  // are killed) and their tasks finish; the background check ends. Call
  // once, after the HTTP server has shut down; the Server is not used
  // afterwards.
  void Close();
  // True while a run holds a busy key.
  bool HasActiveRuns() const;
  // The last request that passed the loopback guard (or New).
  base::SysTime LastActivity() const;

 private:
  friend std::unique_ptr<Server> New(Deps deps);
  friend class ServerPeer;  // the package's tests
  Server();

  // ---- wrappers (guard.cc, gate.cc) ----
  httpserver::Handler loopbackGuard(httpserver::Handler next);
  httpserver::Handler requireSecret(httpserver::Handler next);
  httpserver::Handler touching(httpserver::Handler next);
  httpserver::Handler gate(httpserver::Handler next);

  // ---- handlers, grouped as the route table ----
  void heartbeatHandler(httpserver::ResponseWriter& w, httpserver::Request& r);
  void stylesheet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void runPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void runEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void signinPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void signinStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void signinVerify(httpserver::ResponseWriter& w, httpserver::Request& r);
  void signOut(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Settings and credential sync (settings.cc).
  void settingsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void settingsClearHistory(httpserver::ResponseWriter& w, httpserver::Request& r);
  void settingsSyncEnable(httpserver::ResponseWriter& w, httpserver::Request& r);
  void settingsSyncNow(httpserver::ResponseWriter& w, httpserver::Request& r);
  void settingsSyncOff(httpserver::ResponseWriter& w, httpserver::Request& r);
  void settingsSyncDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Vault keys and model endpoints (vault.cc).
  void vaultPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultAdd(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultAddEndpoint(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultTestEndpoint(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Vault MCP servers and their OAuth connections (vault_mcp.cc).
  void vaultAddMCP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultTestMCP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultDeleteMCP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultConnectMCP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultDisconnectMCP(httpserver::ResponseWriter& w, httpserver::Request& r);
  void vaultMCPOAuthCallback(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Home, library, flows builder, agent and store pages (home_page.cc,
  // library_page.cc, agent_page.cc, store_page.cc).
  void home(httpserver::ResponseWriter& w, httpserver::Request& r);
  void library(httpserver::ResponseWriter& w, httpserver::Request& r);
  void composePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void agentDetail(httpserver::ResponseWriter& w, httpserver::Request& r);
  void agentRemove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void storePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void storeInstall(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Chat with an agent or a flow, dictation (chat_page.cc, voice.cc).
  void chatPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void chatSend(httpserver::ResponseWriter& w, httpserver::Request& r);
  void chatThread(httpserver::ResponseWriter& w, httpserver::Request& r);
  void voiceTranscribe(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterSend(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterApprove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterReset(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The MCP loopback endpoint (interop_mcp.cc): the installed agents that
  // may run as tools, sorted by name, and the answer of one tool call.
  void mcpLoopbackEndpoint(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Result<std::vector<adapters::mcp::ExportedTool>> localTools();
  void localToolsCall(httpserver::ResponseWriter& w, httpserver::Request& r, const adapters::mcp::Request& req);
  // The OpenAI-compatible chat completions (compat_openai.cc) and the A2A
  // card and message (interop_a2a.cc).
  void openAICompatCompletions(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The streamed reply: the headers at once, then the run on the
  // connection's task with each token sent as a chunk, the closing chunks
  // and "data: [DONE]"; a client that leaves ends the run.
  void streamCompatRun(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& key,
                       const openaicompat::Request& req, const qel::InstalledAgent& agent, qel::RunOptions opts);
  // Stores the exchange under `key` when the agent's manifest asks for
  // memory: the last "user" message's text and the answer.
  void recordCompatExchange(const std::string& key, const std::string& answer, const manifest::Manifest* m,
                            const openaicompat::Request& req);
  void a2aLoopbackCard(httpserver::ResponseWriter& w, httpserver::Request& r);
  void a2aLoopbackMessage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Studio: home and projects (studio_home.cc), the editor and its test
  // run (studio_edit.cc), publishing and sharing (studio_share.cc).
  void studioRoutes(httpserver::Router& router);
  void studioHome(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioNew(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioOpen(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioConnect(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioForget(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioEdit(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioSave(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioFileNew(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioFileDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioTest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioPush(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioSharePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioShareAdd(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioShareRemove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void studioShareVisibility(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The account state, from the cache unless stale or `refresh`; never fails.
  studioAccount account(const httpserver::Request& r, bool refresh);
  // The project of the path value "slug"; when empty, the 404 or 500 has
  // been written.
  std::optional<qel::StudioProject> project(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The caller's own pushed agent of the path value "id"; when empty, the
  // answer has been written.
  struct ownedAgent;
  std::optional<ownedAgent> ownedRemote(httpserver::ResponseWriter& w, const httpserver::Request& r);

  bool signedIn() const;

  // ---- shared-with-me agents (shared.cc; see shared.h) ----
 public:
  // For the pages that show or run agents: true when it has answered the
  // request (the caller stops): the blocked page (GET) or a 303 to `next`
  // (other methods) for an agent whose access was removed, a 303 to the
  // trust page for one whose notice is pending. References that do not
  // resolve are passed over.
  bool guardShared(httpserver::ResponseWriter& w, httpserver::Request& r, const std::vector<std::string>& refs,
                   const std::string& next);
  // The library page's "Shared with me" section (shared.h).
  sharedSection buildSharedSection(const base::Context& ctx, const std::vector<qel::InstalledAgent>& installed);
  // The home page's banner: "Beta release %s is available", or "".
  std::string updateBanner(const base::Context& ctx);

 private:
  base::Result<std::vector<qel::SharedAgent>> sharedWithMe(const base::Context& ctx, bool force);
  base::Result<qel::SharedSyncReport> syncSharedOnce(const base::Context& ctx);
  // Empties the shared-with-me cache, so the next library page asks the
  // store for the list of whoever is signed in now (sign-in, sign-out).
  void forgetSharedList();
  void sharedRoutes(httpserver::Router& router);
  void sharedInstall(httpserver::ResponseWriter& w, httpserver::Request& r);
  void sharedRefresh(httpserver::ResponseWriter& w, httpserver::Request& r);
  void trustPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void trustAccept(httpserver::ResponseWriter& w, httpserver::Request& r);
  void redirectLibrary(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& flash,
                       const std::string& flashErr);

  // ---- updates (updates.cc; see updates.h) ----
  base::Result<qel::FetchedReleases> cachedReleases(const base::Context& ctx, bool force);
  void updatesPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void updateApply(httpserver::ResponseWriter& w, httpserver::Request& r);
  void updateConfirm(httpserver::ResponseWriter& w, httpserver::Request& r);
  void updatesRedirectErr(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& message);
  // ---- credential sync (settings.cc) ----
  // Arms the debounced sync when sync is on (one background SyncNow
  // syncDelay after the last call); returns at once.
  void syncSoon();
  // Cancels a pending debounced sync (one already running goes on).
  void stopSyncer();
  syncView syncViewNow() const;
  std::chrono::milliseconds syncDelayOrDefault() const;
  // ---- everyday pages ----
  base::Result<storeData> buildStoreData(const base::Context& ctx, const std::string& query, const std::string& sort,
                                         const std::string& flash, const std::string& flashErr);
  // The store's web page of an agent; "" without a store address or ref.
  std::string agentWebURL(const std::string& ref);

  // ---- chat (chat_page.cc) ----
  // The target of a chat page; nothing when it has answered already.
  std::optional<chatTarget> resolveChatTarget(httpserver::ResponseWriter& w, httpserver::Request& r,
                                              const httpserver::Values& form);
  void renderChat(httpserver::ResponseWriter& w, httpserver::Request& r, const chatTarget& t,
                  const std::string& flashErr, const httpserver::Values& form);
  // The thread of a chat key: the restored turns, then the key's runs.
  std::vector<chatMsg> buildThread(const std::string& key, const manifest::Manifest* spec, bool& live);
  void markVaultBackedSecrets(composer& c);

  // ---- runs (runs.cc) ----
  // Records a run and carries it out on a task of its own under the base
  // context; errAgentBusy when a busy key is held. See runs.h.
  base::Result<runRecord> startRun(const runRequest& req, runBody body);

  // ---- orvel-master (master_page.cc, master_toolbox.cc) ----
  // Starts a turn task (a send or a decision) unless one runs; false when
  // one does. The task runs `turn` with the turn's own context and event
  // callback.
  using masterTurnBody = std::function<void(
      const base::Context& ctx, const std::function<void(const orvelmaster::orchestrator::MasterEvent&)>& emit)>;
  bool startMasterTurn(masterTurnBody turn);

  // ---- state ----
  Deps deps;                        // every default filled; read-only after New
  std::shared_ptr<runStore> store;  // the console's runs
  base::Context baseCtx = base::Context::Background();  // every console run runs under it
  base::CancelFunc cancel;
  std::atomic<int64_t> lastActivity{0};  // Unix nanoseconds of the last request past the guard
  std::shared_ptr<runTasks> tasks;  // the run tasks in flight (runs.cc)
  std::shared_ptr<chatHistory> history;  // the chat threads; null when it could not be opened
  sseTimings sseTiming;             // the event streams' intervals (tests shorten them)
  std::shared_ptr<sharedCache> shared;       // the shared-with-me list
  std::shared_ptr<sharedTimings> sharedTiming;  // the background check's delays (tests shorten them)
  std::shared_ptr<releaseCache> releases;    // the release list
  std::function<base::SysTime()> clock;      // now, for the caches (tests move it)
  std::thread background;                    // the access check of StartBackground
  std::shared_ptr<meCache> me;      // the Studio account cache
  std::shared_ptr<pushGuard> pushing;  // the Studio pushes under way
  syncDebouncer syncer;             // the pending debounced credential sync
  std::chrono::milliseconds syncDelay{0};  // its delay; zero or less means 5 seconds
  // The chat history's clear, standing in for the history until it is in
  // this build: empty means this machine has no chat history.
  std::function<base::Status()> historyClear;
  std::shared_ptr<masterState> master;  // the one orvel-master conversation
};

// Builds the console: every empty Deps field defaulted, the base context,
// the run store, the activity stamp set to now. Never fails.
std::unique_ptr<Server> New(Deps deps);

}  // namespace qelconsole
