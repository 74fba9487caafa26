// Test helpers for the console: a console served over real HTTP on
// 127.0.0.1, and access to its run store and run starter. Included by
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/form.h"
#include "httpserver/httpserver.h"
#include "httpserver/testclient.h"
#include "qelconsole/console.h"
#include "qelconsole/core/memory_trim.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/runtime.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

class ServerPeer {
 public:
  static runStore& store(Server& s) { return *s.rt_->store; }
  // The run store itself, which outlives a closed console.
  static std::shared_ptr<runStore> storePtr(Server& s) { return s.rt_->store; }
  static const Deps& deps(Server& s) { return *s.rt_->deps; }
  static std::shared_ptr<Runtime> runtime(Server& s) { return s.rt_; }
  static void setTimings(Server& s, sseTimings t) { s.rt_->sseTiming = t; }
  static std::shared_ptr<masterState> master(Server& s) { return s.rt_->master; }
  static void setLastActivity(Server& s, int64_t ns) { s.rt_->lastActivity = ns; }
  static void setSyncDelay(Server& s, std::chrono::milliseconds d) { s.rt_->syncDelay = d; }
  static syncDebouncer& syncer(Server& s) { return *s.rt_->syncer; }
  // Replaces the memory trimmer; before the console is served.
  static void setMemoryTrim(Server& s, memoryTrim::timings t, std::function<void()> trim) {
    s.rt_->trimmer = std::make_shared<memoryTrim>(s.rt_->tasks, t, std::move(trim));
  }
  static memoryTrim& trimmer(Server& s) { return *s.rt_->trimmer; }
  static void setHistoryClear(Server& s, std::function<base::Status()> f) { s.rt_->historyClear = std::move(f); }
  // Waits (at most `d`) until every run task has ended, its history
  // written and its files deleted.
  static bool waitTasks(Server& s, std::chrono::milliseconds d) { return s.rt_->tasks->WaitIdle(d); }
  static base::Result<runRecord> startRun(Server& s, const runRequest& req, runBody body) {
    return ::qelconsole::startRun(s.rt_, req, std::move(body));
  }
  // The caches' clock and the background check's delays.
  static void setClock(Server& s, std::function<base::SysTime()> now) { s.rt_->clock = std::move(now); }
  static sharedTimings& sharedTiming(Server& s) { return *s.rt_->sharedTiming; }
  static sharedCache& sharedCacheOf(Server& s) { return *s.rt_->shared; }
  static base::Result<std::vector<qel::SharedAgent>> sharedWithMe(Server& s, const base::Context& ctx, bool force) {
    return ::qelconsole::sharedWithMe(s.rt_, ctx, force);
  }
  static base::Result<qel::SharedSyncReport> syncSharedOnce(Server& s, const base::Context& ctx) {
    return ::qelconsole::syncSharedOnce(s.rt_, ctx);
  }
  static base::Result<qel::FetchedReleases> cachedReleases(Server& s, const base::Context& ctx, bool force);
};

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

// A vault that holds nothing: no keys or endpoints (VaultList), no value
// for any name (VaultResolve), an empty run environment (VaultRunEnv). A
// test sets it where a page would otherwise read the vault of the home the
// tests run under.
inline void emptyVault(VaultDeps& d) {
  d.VaultList = [] { return base::Result<std::vector<VaultEntry>>(std::vector<VaultEntry>{}); };
  d.VaultResolve = [](const std::vector<std::string>&) {
    return base::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
  };
  d.VaultRunEnv = [] { return base::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{}); };
}
// No MCP servers registered.
inline void noMCPServers(MCPDeps& d) {
  d.MCPServers = [] { return base::Result<std::vector<MCPServerEntry>>(std::vector<MCPServerEntry>{}); };
}

// One console and the HTTP server that serves it.
class ServedConsole {
 public:
  explicit ServedConsole(Deps deps, sseTimings timings = {}) {
    console = New(std::move(deps));
    ServerPeer::setTimings(*console, timings);
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port = (*l)->port();
    http = std::make_unique<httpserver::Server>(console->Handler(), console->HTTPOptions());
    http->Start(std::move(*l));
  }
  ~ServedConsole() {
    http->Shutdown(std::chrono::milliseconds(5000));
    http.reset();
    console->Close();
  }

  // A request as a browser on this machine sends it (Host 127.0.0.1:port).
  httpserver::testing::RawResponse fetch(std::string_view method, std::string_view target,
                                         std::vector<std::string> headers = {}, std::string_view body = "") const {
    return httpserver::testing::Fetch(port, method, target, headers, body, host());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  runStore& store() { return ServerPeer::store(*console); }

  std::unique_ptr<Server> console;
  std::unique_ptr<httpserver::Server> http;
  int port = 0;
};

}  // namespace qelconsole
