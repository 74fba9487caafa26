// Test helpers for the console, from the test library qelconsole_testing: a
// console built from the topics of its dependencies that a test fills, served
// over real HTTP on 127.0.0.1, and access to its runtime. Included by tests
// only.
//
// A test names the topics it sets and includes their headers only:
//
//   DepsOf<RunDeps, NoVault> d;     // core/run_deps.h
//   d.Resolve = ...;
//   ServedConsole c{d};
//
// The test library alone includes console.h and puts the whole record
// together (each topic copied, every other field New's default), so that a
// change to a topic the test does not name rebuilds nothing of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"
#include "httpserver/testclient.h"
#include "qelconsole/core/memory_trim.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/runtime.h"

namespace qelconsole {

class Server;

// Stand-ins that a DepsOf may name beside its topics. Each fills only the
// fields that the topics given left empty, so a test may set one of them
// as well.
//
// NoVault: a vault that holds nothing: no keys or endpoints (VaultList),
// no value for any name (VaultResolve), an empty run environment
// (VaultRunEnv). A test names it where a page would otherwise read the
// vault of the home the tests run under.
struct NoVault {};
// NoMCPServers: no MCP servers registered (MCPServers).
struct NoMCPServers {};
// The key check. A test that gives no LaunchSecret gets a console that
// asks for no key: the record is given HostDeps::KeylessForTests, the
// option that turns the check off by name. KeyChecked keeps the check as
// the shell's console has it, so that a console given no key answers as
// one would (nothing but the heartbeat and the static files).
struct KeyChecked {};

template <typename T, typename... Ts>
inline constexpr bool depsOneOf = (std::is_same_v<T, Ts> || ...);

// Some topics of the console's dependencies (the *_deps.h headers, which
// make up Deps in console.h) and stand-ins: the record a test fills, field
// by field as it would fill Deps, naming only the topics it sets.
template <typename... Topics>
struct DepsOf : Topics... {
  using Ctx = base::Context;
  template <typename T>
  using R = base::Result<T>;
  using Status = base::Status;

  DepsOf() = default;
  // A record of fewer topics, all of them held here (a helper's record,
  // with more set on it afterwards).
  template <typename... Fewer>
  DepsOf(const DepsOf<Fewer...>& fewer) {  // NOLINT: widens as a base class would
    static_assert((depsOneOf<Fewer, Topics...> && ...), "a record takes only the topics it holds");
    ((static_cast<Fewer&>(*this) = static_cast<const Fewer&>(fewer)), ...);
  }
};

// The whole dependency record put together from a DepsOf in the test
// library, which alone includes console.h: each topic copied, then each
// stand-in filling what is still empty; New gives the rest its default.
// What ServedConsole and newConsole take.
class WholeDeps {
 public:
  template <typename... Topics>
  WholeDeps(const DepsOf<Topics...>& d) : WholeDeps() {  // NOLINT: converts where a DepsOf is given
    (add(static_cast<const Topics&>(d)), ...);
    fillStandIns();
  }
  WholeDeps(WholeDeps&&) noexcept;
  ~WholeDeps();

  // The record, moved out.
  std::unique_ptr<Deps> take() &&;

 private:
  WholeDeps();
  void add(const RunDeps&);
  void add(const StoreDeps&);
  void add(const AccountDeps&);
  void add(const HostDeps&);
  void add(const VaultDeps&);
  void add(const MCPDeps&);
  void add(const SyncDeps&);
  void add(const UpdateDeps&);
  void add(const ChatDeps&);
  void add(const MasterDeps&);
  void add(const NoVault&) { noVault_ = true; }
  void add(const NoMCPServers&) { noMCPServers_ = true; }
  void add(const KeyChecked&) { keyChecked_ = true; }
  void fillStandIns();

  std::unique_ptr<Deps> deps_;
  bool noVault_ = false;
  bool noMCPServers_ = false;
  bool keyChecked_ = false;
};

// A console of New's, closed and deleted with its pointer.
struct ServerDelete {
  void operator()(Server* s) const;
};
using ServerPtr = std::unique_ptr<Server, ServerDelete>;

// New over the record put together from `deps`: a console without an
// HTTP server in front of it.
ServerPtr newConsole(WholeDeps deps = DepsOf<>{});

// The console's insides, and its own calls (Server in console.h), for the
// tests.
class ServerPeer {
 public:
  static std::shared_ptr<Runtime> runtime(Server& s);
  // The whole record, every default filled (its fields are readable where
  // console.h is included; elsewhere the runtime's topics are).
  static const Deps& deps(Server& s);

  static void close(Server& s);
  static void startBackground(Server& s);
  static bool hasActiveRuns(const Server& s);
  static base::SysTime lastActivity(const Server& s);
  // Handler() and the options to serve it with (Server::HTTPOptions).
  static httpserver::Handler handler(Server& s);
  static httpserver::ServerOptions httpOptions(const Server& s);

  static runStore& store(Server& s) { return *runtime(s)->store; }
  // The run store itself, which outlives a closed console.
  static std::shared_ptr<runStore> storePtr(Server& s) { return runtime(s)->store; }
  static void setTimings(Server& s, sseTimings t) { runtime(s)->sseTiming = t; }
  static void setLastActivity(Server& s, int64_t ns) { runtime(s)->lastActivity = ns; }
  static void setSyncDelay(Server& s, std::chrono::milliseconds d) { runtime(s)->syncDelay = d; }
  static syncDebouncer& syncer(Server& s) { return *runtime(s)->syncer; }
  // Replaces the memory trimmer. HTTP options taken before (a console
  // served already) still tell the one replaced.
  static void setMemoryTrim(Server& s, memoryTrim::timings t, std::function<void()> trim) {
    runtime(s)->trimmer = std::make_shared<memoryTrim>(runtime(s)->tasks, t, std::move(trim));
  }
  static memoryTrim& trimmer(Server& s) { return *runtime(s)->trimmer; }
  static void setHistoryClear(Server& s, std::function<base::Status()> f) { runtime(s)->historyClear = std::move(f); }
  // Waits (at most `d`) until every run task has ended, its history
  // written and its files deleted.
  static bool waitTasks(Server& s, std::chrono::milliseconds d) { return runtime(s)->tasks->WaitIdle(d); }
  static base::Result<runRecord> startRun(Server& s, const runRequest& req, runBody body) {
    return ::qelconsole::startRun(runtime(s), req, std::move(body));
  }
  // The caches' clock.
  static void setClock(Server& s, std::function<base::SysTime()> now) { runtime(s)->clock = std::move(now); }
};

// Waits (at most `d`) until `until` holds for the record of run `id`, woken
// by the run's feed as its streams are (runFeed::subscribe): the last
// record read, or nullopt once the store does not know the run.
std::optional<runRecord> waitRun(runStore& s, int64_t id, const std::function<bool(const runRecord&)>& until,
                                 std::chrono::milliseconds d);

// The header of an urlencoded form post, for ServedConsole::fetch.
inline const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};

// A multipart/form-data body with the boundary "XB", sent with the header
// kMultipart; a part with a file name may carry a content type.
struct multipartPart {
  std::string name, filename, content, type;
};
inline std::string multipart(const std::vector<multipartPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--XB\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  return b + "--XB--\r\n";
}
inline const std::string kMultipart = "Content-Type: multipart/form-data; boundary=XB";

// The flash texts ("flash", "flasherr") of a redirect's Location.
struct Flash {
  std::string ok, err;
};
// With `page` given ("/vault"), the Location is expected to lead there
// with a query.
inline Flash flashOf(const httpserver::testing::RawResponse& res, std::string_view page = "") {
  std::string loc = res.header("Location");
  if (!page.empty()) {
    EXPECT_TRUE(loc.starts_with(std::string(page) + "?")) << loc;
  }
  auto q = httpserver::ParseQuery(loc.substr(loc.find('?') + 1)).values;
  return {q.Get("flash"), q.Get("flasherr")};
}

// One console and the HTTP server that serves it.
class ServedConsole {
 public:
  // Served on `port` of 127.0.0.1 (0: a free one).
  explicit ServedConsole(WholeDeps deps = DepsOf<>{}, sseTimings timings = {}, int port = 0);
  ~ServedConsole();

  // A request as a browser on this machine sends it (Host 127.0.0.1:port).
  httpserver::testing::RawResponse fetch(std::string_view method, std::string_view target,
                                         std::vector<std::string> headers = {}, std::string_view body = "") const {
    return httpserver::testing::Fetch(port, method, target, headers, body, host());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  runStore& store() { return ServerPeer::store(*console); }

  ServerPtr console;
  std::unique_ptr<httpserver::Server> http;
  int port = 0;
};

}  // namespace qelconsole
