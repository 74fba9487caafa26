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
#include <cstdint>
#include <functional>
#include <memory>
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
#include "qelconsole/core_standins.h"
#include "qelconsole/sse.h"
#include "releases/releases.h"

namespace orvelmaster::orchestrator {
struct MasterEvent;
}

namespace qelconsole {

class runStore;
class masterState;
struct runRecord;
struct runRequest;
struct runTasks;
struct runOutcome;
using runBody = std::function<runOutcome(const base::Context& ctx, int64_t id)>;

// The console's dependencies. New gives every empty function field the
// core's default (the list beside each); the shell sets CurrentVersion,
// OpenURL, RequestRestart and, through WithLiveAccount, the four account
// fields, which have no default. Fields whose service is not in this build
// yet default to an error wrapping ErrNotAvailableYet.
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

  // The vault, model endpoints, MCP servers, credential sync and model
  // calls: not in this build yet.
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
};

// The four account fields of `d` set for the saved sign-in: Session reads
// qel::LoadOrDefault afresh on every call; SignInStart and SignInVerify
// call the store (e-mail code sign-in, saving the token on success);
// SignOut forgets the token. Nothing else changes.
Deps WithLiveAccount(Deps d);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind its wrappers: loopback guard, activity stamp,
  // sign-in gate (when Session is set), router. Call once; the handler
  // refers to this Server, which must outlive it.
  httpserver::Handler Handler();
  // Starts the console's background work. (The periodic shared-agent
  // access check comes with the shared-agent pages.)
  void StartBackground();
  // Cancels the base context: runs in flight end (their agent processes
  // are killed) and their tasks finish. Call once, after the HTTP server
  // has shut down; the Server is not used afterwards.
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
  void masterPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterSend(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterApprove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterReset(httpserver::ResponseWriter& w, httpserver::Request& r);
  void masterEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Routes whose pages are not in this build yet.
  void notYetPage(httpserver::ResponseWriter& w, httpserver::Request& r);

  bool signedIn() const;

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
  sseTimings sseTiming;             // the event streams' intervals (tests shorten them)
  std::shared_ptr<masterState> master;  // the one orvel-master conversation
};

// Builds the console: every empty Deps field defaulted, the base context,
// the run store, the activity stamp set to now. Never fails.
std::unique_ptr<Server> New(Deps deps);

}  // namespace qelconsole
