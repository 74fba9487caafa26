// What a hostile or broken client meets before and while a handler runs:
// bodiless posts, guards that answer before any body is read, bounded
// header blocks and bodies whatever their framing, deadlines that run
// from a request's first byte, the connection cap, and requests whose
// context ends when the client leaves. Real HTTP on 127.0.0.1 with a raw
// client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "httpserver/testclient.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::Signal;

// This process's resident memory, in bytes.
size_t residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      size_t kb = 0;
      f >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// The most resident memory seen while it lives, sampled every 5 ms.
class PeakMemory {
 public:
  PeakMemory() : base_(residentBytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        size_t now = residentBytes();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~PeakMemory() { Stop(); }
  size_t Growth() {
    Stop();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A guard in front of the router: answers before the router reads any
    // body, as a loopback guard does.
    router_.Handle("POST /echo", [this](ResponseWriter& w, Request& r) {
      echoed_++;
      w.Write(r.method + ":" + std::to_string(r.body.size()));
    });
    router_.Handle(
        "POST /small", [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, 16);
    router_.Handle("GET /ping", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
    router_.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("page"); });
  }
  void start(ServerOptions opts = {}) {
    opts.handler_reads_body = lazy_;
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = (*l)->port();
    Handler routed = router_.AsHandler();
    server_ = std::make_unique<Server>(
        [routed](ResponseWriter& w, Request& r) {
          if (r.header.Has("X-Refuse")) return Error(w, "refused", 403);
          // As a guard marks a request that carries no key.
          if (r.header.Has("X-Stranger")) w.MarkUnauthenticated();
          routed(w, r);
        },
        opts);
    server_->Start(std::move(*l));
  }
  void TearDown() override { server_.reset(); }

  bool lazy_ = true;
  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<int> echoed_{0};
};

// A request that says nothing of its body has none, read or not by the
// handler chain.
TEST_F(LimitsTest, BodilessPostHasAnEmptyBody) {
  for (bool lazy : {true, false}) {
    lazy_ = lazy;
    start();
    Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto a = c.ReadResponse();
    EXPECT_EQ(a.status, 200) << lazy;
    EXPECT_EQ(a.body, "POST:0");
    // The connection stays usable.
    c.SendRequest("POST", "/echo", {}, "abc");
    EXPECT_EQ(c.ReadResponse().body, "POST:3");
    server_.reset();
  }
}

// A refusal goes out at once: the body is never waited for nor read, and
// the connection ends with the answer. A client that waits for "100
// Continue" never gets it.
TEST_F(LimitsTest, GuardAnswersBeforeTheBody) {
  start();
  {
    Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Refuse: 1\r\nContent-Length: 100000000\r\n\r\n");
    auto a = c.ReadResponse();
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Conn c(port_);
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Refuse: 1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 403);
  }
  {
    // Let in, the client is told to go on when the body is read.
    Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.ReadHead().status, 100);
    c.Send("hello");
    EXPECT_EQ(c.ReadResponse().body, "POST:5");
  }
  EXPECT_EQ(echoed_.load(), 1);
}

TEST_F(LimitsTest, BodiesStopAtTheRouteLimitWhateverTheFraming) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"declared length over the limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunked over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      {"chunked within it",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
      {"a compressed body", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       415},
      {"two lengths", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"another transfer coding", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto a = conn.ReadResponse();
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(a.body, "request body too large\n") << c.name;
    } else if (c.status == 200) {
      EXPECT_EQ(a.body, "3") << c.name;
    }
  }
}

// Endless or huge framing is cut early; memory stays flat.
TEST_F(LimitsTest, EndlessBodiesAndHeadersHoldNoMemory) {
  start();
  PeakMemory peak;
  {
    // An endless chunked body to a route of 1 MiB.
    Conn c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
      try {
        for (int i = 0; i < 4096 && !done; i++) c.Send(chunk);  // 256 MiB at most
      } catch (const std::exception&) {
        // The server closed the connection.
      }
    });
    auto a = c.ReadResponse();
    done = true;
    sender.join();
    EXPECT_EQ(a.status, 413);
  }
  {
    // A header block past 64 KiB, and no end to it.
    Conn c(port_);
    c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::string field = "X-Pad: " + std::string(8000, 'p') + "\r\n";
      try {
        for (int i = 0; i < 100000 && !done; i++) c.Send(field);
      } catch (const std::exception&) {
      }
    });
    auto a = c.ReadResponse();
    done = true;
    sender.join();
    EXPECT_EQ(a.status, 431);
  }
  EXPECT_LT(peak.Growth(), size_t{100} << 20);
  EXPECT_EQ(echoed_.load(), 0);
  // The server still answers.
  EXPECT_EQ(Fetch(port_, "GET", "/ping").status, 204);
}

// An answer after which the connection ends says so once, whoever decided
// it: the client, the handler, a body over its limit, a broken one.
TEST_F(LimitsTest, ClosingAnswersSayConnectionCloseOnce) {
  router_.Handle("GET /closing", [](ResponseWriter& w, Request&) {
    w.header().Set("Connection", "close");
    w.Write("bye");
  });
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"413", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {"413 to a client that closes",
       "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 17\r\n\r\n", 413},
      {"400", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"400 to a client that closes",
       "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a handler that closes", "GET /closing HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"a handler that closes, to a client that closes",
       "GET /closing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"a stranger", "GET /page HTTP/1.1\r\nHost: x\r\nX-Stranger: 1\r\n\r\n", 200},
      {"a stranger that closes", "GET /page HTTP/1.1\r\nHost: x\r\nX-Stranger: 1\r\nConnection: close\r\n\r\n", 200},
      {"a client that closes", "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    auto a = conn.ReadResponse();
    EXPECT_EQ(a.status, c.status) << c.name;
    std::vector<std::string> said;
    for (const auto& [k, v] : a.headers) {
      if (base::AsciiEqualFold(k, "Connection")) said.push_back(v);
    }
    EXPECT_EQ(said, std::vector<std::string>{"close"}) << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
}

// A request that proved nothing of who sent it gets one answer; requests
// written behind it are not served. A client that never reads that answer
// holds its connection for the short write time-out only.
TEST_F(LimitsTest, StrangersGetOneAnswerAndLittleTime) {
  auto gave_up = std::make_shared<Signal>();
  router_.Handle("GET /huge", [gave_up](ResponseWriter& w, Request&) {
    w.Write(std::string(64u << 20, 'h'));
    w.AfterSent([gave_up](bool sent) {
      if (!sent) gave_up->Fire();
    });
  });
  ServerOptions o;
  o.write_timeout = 120s;
  o.unauthenticated_write_timeout = 300ms;
  start(o);
  {
    Conn c(port_);
    c.Send("GET /page HTTP/1.1\r\nHost: x\r\nX-Stranger: 1\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.ReadResponse();
    EXPECT_EQ(a.body, "page");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // Kept alive otherwise.
    Conn c(port_);
    c.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "page");
    EXPECT_EQ(c.ReadResponse().status, 204);
  }
  Conn never_reads(port_);
  never_reads.Send("GET /huge HTTP/1.1\r\nHost: x\r\nX-Stranger: 1\r\n\r\n");
  // Far sooner than the ordinary write time-out.
  EXPECT_TRUE(gave_up->Wait(30s));
}

// The header's deadline runs from the request's first byte: a client that
// trickles a byte at a time does not hold its connection past it, and the
// body's deadline holds the same way.
TEST_F(LimitsTest, DeadlinesRunFromTheFirstByte) {
  ServerOptions o;
  o.header_timeout = 1s;
  o.read_timeout = 2s;
  start(o);
  auto trickle = [&](std::string head, std::string rest) {
    Conn c(port_);
    c.Send(head);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      try {
        for (size_t i = 0; i < rest.size() && !done; i++) {
          c.Send(rest.substr(i, 1));
          std::this_thread::sleep_for(100ms);
        }
      } catch (const std::exception&) {
      }
    });
    auto a = c.ReadResponse();
    done = true;
    sender.join();
    return a.status;
  };
  // 300 bytes at 10 a second would take 30 s.
  EXPECT_EQ(trickle("GET /ping HTTP/1.1\r\n", "X-Slow: " + std::string(300, 's') + "\r\n\r\n"), 408);
  EXPECT_EQ(trickle("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n", std::string(300, 'b')), 400);
  EXPECT_EQ(echoed_.load(), 0);
}

TEST_F(LimitsTest, ConnectionCapClosesTheLongestWaitingThenRefuses) {
  Signal release;
  std::atomic<int> holding{0};
  router_.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    holding++;
    release.Wait(20s);
    w.Write("held");
  });
  ServerOptions o;
  o.max_connections = 3;
  // Shared with the server, which tells of ends until it has stopped.
  auto ended = std::make_shared<std::atomic<int>>(0);
  o.on_connection_ended = [ended](size_t) { (*ended)++; };
  start(o);
  {
    // Three connections wait for a request; a fourth is served, and the
    // oldest of the three is closed to make room.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 3; i++) {
      idle.push_back(std::make_unique<Conn>(port_));
      std::this_thread::sleep_for(20ms);  // ordered arrivals
    }
    EXPECT_EQ(Fetch(port_, "GET", "/ping").status, 204);
    EXPECT_TRUE(idle[0]->ClosedByPeer());
  }
  // The four have let go of their slots (the last answer's connection
  // may still be closing when its client has read it).
  for (int i = 0; i < 1000 && ended->load() < 4; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended->load(), 4);
  // Three connections busy in a handler: a fourth is refused at once.
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<Conn>(port_));
    busy.back()->SendRequest("GET", "/hold");
  }
  for (int i = 0; i < 500 && holding.load() < 3; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.load(), 3);
  auto refused = Fetch(port_, "GET", "/ping");
  EXPECT_EQ(refused.status, 503);
  release.Fire();
  for (auto& c : busy) EXPECT_EQ(c->ReadResponse().body, "held");
}

// Every slot held by a connection whose peer does not read what it asked
// for: the one stuck longest in its write is closed to make room.
TEST_F(LimitsTest, ConnectionCapClosesTheLongestStuckWriter) {
  constexpr int kHolders = 3;
  struct Holder {
    std::atomic<int64_t> write_began{0};  // steady-clock ms of the write under way; 0 when none
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
  };
  // Shared with the streams, which may outlive the test's last look.
  auto all = std::make_shared<std::array<Holder, kHolders>>();
  auto& holders = *all;
  router_.Handle("GET /flood/{n}", [all](ResponseWriter& w, Request& r) {
    w.Stream([all, n = std::stoi(r.PathValue("n"))](StreamSink& s) {
      Holder& h = (*all)[static_cast<size_t>(n)];
      const std::string chunk(64u << 10, 'f');
      for (int i = 0; i < 4096; i++) {
        auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
        h.write_began = now.count();
        bool ok = s.Write(chunk);
        h.write_began = 0;
        if (!ok) {
          h.failed = true;
          break;
        }
      }
      h.ended = true;
    });
  });
  ServerOptions o;
  o.max_connections = kHolders;
  start(o);
  // Each holder asks and never reads; the next comes once the one before
  // is stuck (a write under way for a good while), so the order is known.
  auto stuck = [&](Holder& h) {
    for (int i = 0; i < 1000; i++) {
      int64_t began = h.write_began.load();
      auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
      if (began != 0 && now.count() - began > 300) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kHolders; i++) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->SendRequest("GET", "/flood/" + std::to_string(i));
    ASSERT_TRUE(stuck(holders[i])) << i;
  }
  // A newcomer is served, and the first holder's stream ends in a failed
  // write; the others still wait.
  EXPECT_EQ(Fetch(port_, "GET", "/ping").status, 204);
  for (int i = 0; i < 1000 && !holders[0].ended; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(holders[0].failed);
  EXPECT_FALSE(holders[1].ended);
  EXPECT_FALSE(holders[2].ended);
}

TEST_F(LimitsTest, RequestContextEndsWhenTheClientLeaves) {
  Signal started, gone;
  router_.Handle("GET /wait", [&](ResponseWriter& w, Request& r) {
    started.Fire();
    if (r.ctx.WaitFor(20s)) gone.Fire();
    w.Write("late");
  });
  start();
  {
    Conn c(port_);
    c.SendRequest("GET", "/wait");
    ASSERT_TRUE(started.Wait());
  }
  EXPECT_TRUE(gone.Wait(5s));
  // A client that stays is answered, its context still running.
  EXPECT_EQ(Fetch(port_, "GET", "/page").body, "page");
}

// A GET whose body the library leaves unread must not have that body read
// as the next request.
TEST_F(LimitsTest, UnreadBodyEndsTheConnection) {
  start();
  Conn c(port_);
  c.Send("GET /page HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\nGET /ping HTTP/1.1");
  EXPECT_EQ(c.ReadResponse().body, "page");
  EXPECT_TRUE(c.ClosedByPeer());
}

// A kept-alive connection's next request is read from its first byte,
// however it comes: in pieces, behind empty lines, longer than one read,
// with its body after a pause, or two at once.
TEST_F(LimitsTest, LaterRequestsAreReadHoweverTheyCome) {
  start();
  Conn c(port_);
  c.SendRequest("GET", "/page");
  EXPECT_EQ(c.ReadResponse().body, "page");
  const std::string req = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t cut : {size_t{1}, size_t{14}, req.size() - 1}) {
    c.Send(req.substr(0, cut));
    std::this_thread::sleep_for(30ms);
    c.Send(req.substr(cut));
    auto a = c.ReadResponse();
    EXPECT_EQ(a.status, 200) << cut;
    EXPECT_EQ(a.body, "page") << cut;
  }
  c.Send("\r\n\r\n" + req);
  EXPECT_EQ(c.ReadResponse().body, "page");
  std::string fields;
  for (int i = 0; i < 6; i++) fields += "X-Long-" + std::to_string(i) + ": " + std::string(4000, 'l') + "\r\n";
  c.Send("GET /page HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_EQ(c.ReadResponse().body, "page");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(30ms);
  c.Send("abcde");
  EXPECT_EQ(c.ReadResponse().body, "POST:5");
  c.Send(req + req);
  EXPECT_EQ(c.ReadResponse().body, "page");
  EXPECT_EQ(c.ReadResponse().body, "page");
  c.SendRequest("GET", "/page");
  EXPECT_EQ(c.ReadResponse().body, "page");
}

// A small answer leaves in one piece: its head is not sent on its own.
TEST_F(LimitsTest, SmallAnswerIsOneWrite) {
  start();
  Conn c(port_);
  for (int i = 0; i < 3; i++) {
    c.SendRequest("GET", "/page");
    std::string first = c.ReadOnce();
    EXPECT_TRUE(first.ends_with("\r\n\r\npage")) << first;
  }
}

}  // namespace
}  // namespace httpserver
