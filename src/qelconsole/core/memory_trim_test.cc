#include "qelconsole/core/memory_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qelconsole/console_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Counts the trims and lets a test wait for the next.
struct trimCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> fn() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      n++;
      cv.notify_all();
    };
  }
  bool waitFor(int want, std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [&] { return n >= want; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return n;
  }
};

constexpr size_t kRest = memoryTrim::kRestConnections;

// Waits (bounded) until `t` has trimmed `n` times in all and taken its
// next step (the trimmer counts a trim once it has run).
bool trimmed(const memoryTrim& t, int64_t n) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (t.trims() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Connection ends and stream ends, each at its own rest level, follow the
// one rule.
TEST(MemoryTrim, TrimsWhenALoadsConnectionsOrStreamsHaveEndedThenAgainAfterAQuietSpell) {
  struct Kind {
    const char* name;
    void (memoryTrim::*ended)(size_t);
    size_t rest;
  };
  for (const Kind& k : {Kind{"connections", &memoryTrim::connectionEnded, memoryTrim::kRestConnections},
                        Kind{"streams", &memoryTrim::streamEnded, memoryTrim::kRestStreams}}) {
    SCOPED_TRACE(k.name);
    auto group = std::make_shared<base::TaskGroup>();
    trimCounter trims;
    memoryTrim t(group, {20ms, 100ms}, trims.fn());
    auto ended = [&](size_t open) { (t.*k.ended)(open); };
    // A console in ordinary use: a few come and go.
    for (size_t open : {size_t{3}, size_t{1}, k.rest, size_t{0}}) ended(open);
    EXPECT_FALSE(t.waiting());
    for (int round = 1; round <= 2; round++) {
      SCOPED_TRACE(round);
      // A load: many, then back to rest.
      ended(40);
      ended(k.rest + 1);
      EXPECT_FALSE(t.waiting()) << "a load is still open";
      ended(k.rest);
      EXPECT_TRUE(t.waiting());
      ended(0);
      ASSERT_TRUE(trimmed(t, 2 * round - 1));
      ASSERT_TRUE(trimmed(t, 2 * round));
      EXPECT_FALSE(t.waiting());
      // Back at rest: ordinary ends trim nothing until the next load.
      ended(2);
      EXPECT_FALSE(t.waiting());
      EXPECT_EQ(trims.count(), 2 * round);
    }
    EXPECT_EQ(t.trims(), 4);
  }
}

// Streams that end while their connections stay open: the trim follows
// the streams' end; the connections' own end later is a load of its own.
TEST(MemoryTrim, StreamsThatEndWhileTheirConnectionsStayOpenAreTrimmed) {
  auto group = std::make_shared<base::TaskGroup>();
  trimCounter trims;
  memoryTrim t(group, {20ms, 50ms}, trims.fn());
  for (size_t open = 1000; open-- > 0;) t.streamEnded(open);
  ASSERT_TRUE(trimmed(t, 2));
  EXPECT_FALSE(t.waiting());
  // A connection end amid the open ones is a load, not a rest.
  t.connectionEnded(999);
  EXPECT_FALSE(t.waiting());
  for (size_t open = 999; open-- > 0;) t.connectionEnded(open);
  ASSERT_TRUE(trimmed(t, 4));
  EXPECT_EQ(trims.count(), 4);
}

TEST(MemoryTrim, ALoadThatComesBackPutsTheTrimOff) {
  auto group = std::make_shared<base::TaskGroup>();
  trimCounter trims;
  memoryTrim t(group, {50ms, 1h}, trims.fn());
  t.connectionEnded(30);
  t.connectionEnded(2);
  EXPECT_TRUE(t.waiting());
  t.connectionEnded(30);  // more connections opened meanwhile
  EXPECT_FALSE(t.waiting());
  t.connectionEnded(0);
  ASSERT_TRUE(trimmed(t, 1));
  EXPECT_TRUE(t.waiting());  // the quiet spell's
  t.close();
  EXPECT_EQ(trims.count(), 1);
}

TEST(MemoryTrim, CloseEndsAPendingWaitWithoutTrimming) {
  auto group = std::make_shared<base::TaskGroup>();
  trimCounter trims;
  auto start = std::chrono::steady_clock::now();
  {
    memoryTrim t(group, {1h, 1h}, trims.fn());
    t.connectionEnded(100);
    t.connectionEnded(0);
    EXPECT_TRUE(t.waiting());
    t.close();
    t.connectionEnded(100);  // after close: nothing
    t.connectionEnded(0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(trims.count(), 0);
  EXPECT_TRUE(group->WaitIdle(10s));
}

// The HTTP server tells the console of the connections that end, whether
// the clients close them or the idle time-out does.
TEST(MemoryTrim, AConsoleTrimsOnceTheConnectionsOfALoadHaveGone) {
  for (bool clients_close : {true, false}) {
    SCOPED_TRACE(clients_close ? "clients close" : "clients keep their connections");
    trimCounter trims;
    auto console = newConsole();
    ServerPeer::setMemoryTrim(*console, {20ms, 50ms}, trims.fn());
    httpserver::ServerOptions o = ServerPeer::httpOptions(*console);
    o.idle_timeout = 1s;
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    int port = (*l)->port();
    auto http = std::make_unique<httpserver::Server>(ServerPeer::handler(*console), o);
    http->Start(std::move(*l));
    {
      std::vector<std::unique_ptr<httpserver::testing::Conn>> conns;
      for (size_t i = 0; i < 2 * kRest; i++) {
        auto c = std::make_unique<httpserver::testing::Conn>(port);
        c->SendRequest("GET", "/ping", {}, "", "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(c->ReadResponse().status, 204);
        conns.push_back(std::move(c));
      }
      EXPECT_EQ(trims.count(), 0);
      if (clients_close) conns.clear();
      // Kept, they end when the server's idle time-out closes them.
      ASSERT_TRUE(trims.waitFor(1));
      ASSERT_TRUE(trims.waitFor(2));
    }
    http->Shutdown(5000ms);
    http.reset();
    ServerPeer::close(*console);
    EXPECT_EQ(ServerPeer::trimmer(*console).trims(), 2);
  }
}

// Run streams read to their "done" whose clients keep the connections:
// the console trims once the streams have ended, the connections still
// open (each serves its next request afterwards).
TEST(MemoryTrim, AConsoleTrimsOnceItsStreamsHaveEndedWhileTheirConnectionsStayOpen) {
  trimCounter trims;
  auto console = newConsole();
  ServerPeer::setMemoryTrim(*console, {20ms, 50ms}, trims.fn());
  httpserver::ServerOptions o = ServerPeer::httpOptions(*console);
  o.idle_timeout = 60s;
  auto l = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto http = std::make_unique<httpserver::Server>(ServerPeer::handler(*console), o);
  http->Start(std::move(*l));
  {
    auto run = ServerPeer::store(*console).begin("run", {"acme/echo"}, {"agent-1"}, "agent-1", "hi", {});
    ASSERT_TRUE(run);
    std::vector<std::unique_ptr<httpserver::testing::Conn>> conns;
    for (size_t i = 0; i < 2 * memoryTrim::kRestStreams; i++) {
      auto c = std::make_unique<httpserver::testing::Conn>(port);
      c->SendRequest("GET", "/runs/" + std::to_string(run->ID) + "/events", {}, "", host);
      EXPECT_EQ(c->ReadHead().status, 200);
      conns.push_back(std::move(c));
    }
    EXPECT_EQ(trims.count(), 0);
    ServerPeer::store(*console).finish(run->ID, [](runRecord& r) { r.State = "succeeded"; });
    for (auto& c : conns) {
      std::string body;
      for (std::string chunk; !(chunk = c->ReadChunk()).empty();) body += chunk;
      EXPECT_NE(body.find("event: done"), std::string::npos) << body;
    }
    ASSERT_TRUE(trimmed(ServerPeer::trimmer(*console), 2));
    for (auto& c : conns) {
      c->SendRequest("GET", "/ping", {}, "", host);
      EXPECT_EQ(c->ReadResponse().status, 204);
    }
  }
  http->Shutdown(5000ms);
  http.reset();
  ServerPeer::close(*console);
}

}  // namespace
}  // namespace qelconsole
