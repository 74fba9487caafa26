// The console: the app's pages and form posts, served over HTTP on the
// loopback interface (with the interop endpoints of later pages).
//
// The shell builds one Server per process with New, calls StartBackground,
// serves Handler() until it stops, shuts the HTTP server down and calls
// Close. Everything the console does beyond its own pages goes through
// Deps, a record of function values that New fills with the core's
// operations wherever the caller left a field empty.
//
// The map: routes.cc is the route table; each page group is a sub-folder
// (core, shared, updates, settings, vault, library, chat, master, studio,
// interop; CMakeLists.txt lists what each uses) whose <group>.h declares its
// handlers, free functions over the shared Runtime of core/runtime.h.
// A group reads Deps through the runtime's topic pointers and includes the
// topic headers it uses (core/*_deps.h, <group>/<group>_deps.h), never this
// header, which only the umbrella (server.cc, routes.cc, deps_defaults.cc,
// the test library console_testing.cc and its own tests) and the shell
// include (scripts/check_includes.py). A group's tests do the same:
// they fill only the topics they set (DepsOf in console_testing.h).
//
// How to add a page: write its handler as a free function of its page
// group (declared in the group's header, over the shared Runtime of
// core/runtime.h) in <group>.cc, or <group>_<page>.cc where the group keeps
// a file for each large page; render it with render() (core/view/render.h) from
// a view function over html::Builder in the _view.cc beside it; test that
// view with hostile values in the group's _view_test.cc
// (core/view/view_testing.h) and the page over real HTTP in the group's _test.cc
// (ServedConsole in console_testing.h); and add one line to the route table
// in routes.cc.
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
#include "qel/mcp/registry.h"
#include "qel/sync/sync.h"
#include "qel/vault/vault.h"
#include "qelconsole/chat/chat_deps.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/body_limits.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/core/sync_deps.h"
#include "qelconsole/master/master_deps.h"
#include "qelconsole/updates/updates_deps.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

// The console's dependencies, by topic (each declared and defaulted in its
// own files): running agents (core/run_deps.h), the store
// (core/store_deps.h), accounts (core/account_deps.h), the machine and the
// shell (core/host_deps.h), the vault and the MCP servers
// (vault/vault_deps.h), credential sync (core/sync_deps.h),
// updates (updates/updates_deps.h), dictation (chat/chat_deps.h),
// orvel-master's model call (master/master_deps.h). New gives every empty
// function field the core's default; the shell sets CurrentVersion,
// OpenURL, RequestRestart and, through WithLiveAccount, the four account
// fields, which have no default.
struct Deps : RunDeps,
              StoreDeps,
              VaultDeps,
              MCPDeps,
              SyncDeps,
              UpdateDeps,
              AccountDeps,
              HostDeps,
              ChatDeps,
              MasterDeps {
  using Ctx = base::Context;
  template <typename T>
  using R = base::Result<T>;
  using Status = base::Status;
};

// The four account fields of `d` set for the saved sign-in: Session reads
// qel::LoadOrDefault afresh on every call; SignInStart and SignInVerify
// call the store (e-mail code sign-in, saving the token on success);
// SignOut forgets the token. Nothing else changes.
Deps WithLiveAccount(Deps d);

// The limits of the HTTP server that serves Handler(): the request header
// within 5 seconds, the whole request within 30, each write within 30, an
// idle connection kept 60; bodies are read by the route table, each within
// its route's limit, after the loopback guard has let the request in. A
// connection of another account of the machine is answered 403 "this
// console answers only the account that started it" and closed before any
// of its requests is read; where accounts cannot be told, that is said
// once on standard error and the key rules alone apply.
httpserver::ServerOptions HTTPOptions();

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
  // HTTPOptions() for serving Handler(), with the console told of the
  // connections and the event streams that end: once those of a load have
  // ended, the heap's free memory is given back (core/memory_trim.h).
  httpserver::ServerOptions HTTPOptions() const;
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
