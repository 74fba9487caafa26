// The console: the app's pages and form posts, served over HTTP on the
// loopback interface (with the interop endpoints of later pages).
//
// The shell builds one Server per process with New, calls StartBackground,
// serves Handler() until it stops, shuts the HTTP server down and calls
// Close. Everything the console does beyond its own pages goes through
// Deps, a record of function values that New fills with the core's
// operations wherever the caller left a field empty.
//
// How to add a page: write its handler as a free function of its page
// group (declared in the group's header, over the shared Runtime of
// core/runtime.h), render it with render() (core/render.h) from a view
// function over html::Builder in the group's _view.cc, and add one line to
// the route table in routes.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
#include "releases/releases.h"

namespace qelconsole {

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
// The small forms' limit (the shared-agent forms, Studio's small forms).
inline constexpr size_t kSmallFormBody = 16384;
inline constexpr size_t kChatBody = (64u << 20) + (1u << 20);
inline constexpr size_t kVoiceBody = 64u << 20;

struct Runtime;

class Server {
 public:
  // Shuts down as Close does, when Close was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind its wrappers: loopback guard, launch secret,
  // activity stamp, sign-in gate (when Session is set), router. The
  // handler holds the console's runtime; requests that arrive after Close
  // find every run refused.
  httpserver::Handler Handler();
  // Starts the console's background work: the shared-agent access check,
  // 10 seconds from now and then 3 hours after each check, until Close.
  // Call once.
  void StartBackground();
  // Cancels the base context, so runs in flight end (their agent processes
  // are killed), and waits for every run and orvel-master turn to return
  // and for the background check and a debounced sync to end; then closes
  // the chat history. Call after the HTTP server has shut down; calling it
  // again does nothing.
  void Close();
  // True while a run holds a busy key.
  bool HasActiveRuns() const;
  // The last request that passed the loopback guard (or New).
  base::SysTime LastActivity() const;

 private:
  friend std::unique_ptr<Server> New(Deps deps);
  friend class ServerPeer;  // the package's tests
  Server();
  void shutdown();

  std::shared_ptr<Runtime> rt_;
  bool closed_ = false;
};

// Builds the console: every empty Deps field defaulted, the base context,
// the run store, the activity stamp set to now. Never fails.
std::unique_ptr<Server> New(Deps deps);

}  // namespace qelconsole
