// Test helpers for the console: a console served over real HTTP on
// 127.0.0.1, and access to its run store and run starter. Included by
// tests only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/httpserver.h"
#include "httpserver/testclient.h"
#include "qelconsole/console.h"
#include "qelconsole/master_state.h"
#include "qelconsole/runs.h"
#include "qelconsole/runstore.h"

namespace qelconsole {

class ServerPeer {
 public:
  static runStore& store(Server& s) { return *s.store; }
  static const Deps& deps(Server& s) { return s.deps; }
  static void setTimings(Server& s, sseTimings t) { s.sseTiming = t; }
  static std::shared_ptr<masterState> master(Server& s) { return s.master; }
  static void setLastActivity(Server& s, int64_t ns) { s.lastActivity = ns; }
  static base::Result<runRecord> startRun(Server& s, const runRequest& req, runBody body) {
    return s.startRun(req, std::move(body));
  }
};

// One console and the HTTP server that serves it.
class ServedConsole {
 public:
  explicit ServedConsole(Deps deps, sseTimings timings = {}) {
    console = New(std::move(deps));
    ServerPeer::setTimings(*console, timings);
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    port = (*l)->port();
    http = std::make_unique<httpserver::Server>(console->Handler());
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
