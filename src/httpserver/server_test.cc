#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "httpserver/server_testing.h"
#include "httpserver/testclient.h"
#include "platform/peer_account.h"
#include "testsupport/unprivileged_testing.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::Signal;

class ServerTest : public testing::RoutedServerTest {};

TEST_F(ServerTest, HandlerSeesTheRequestAsSent) {
  router_.Handle("/echo/{x}", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    w.header().Add("X-Two", "a");
    w.header().Add("X-Two", "b");
    w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.raw_query + "|" + r.PathValue("x") + "|" + r.host + "|" +
            r.remote_addr + "|" + r.header.Get("x-custom") + "|" + r.header.Get("REMOTE_ADDR") + "|" + r.body + "|" +
            r.local_addr + ":" + std::to_string(r.local_port) + "|" + r.header.Get("LOCAL_ADDR"));
  });
  start();
  auto a = Fetch(port_, "POST", "/echo/a%2Fb?q=%20x&y", {"X-Custom: yes", "REMOTE_ADDR: 10.9.9.9"}, "body!");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST|/echo/a%2Fb?q=%20x&y|/echo/a%2Fb|q=%20x&y|a/b|127.0.0.1|127.0.0.1|yes||body!|127.0.0.1:" +
                        std::to_string(port_) + "|");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  int twos = 0;
  for (const auto& [k, v] : a.headers) twos += k == "X-Two";
  EXPECT_EQ(twos, 2);
}

// The local end comes from the socket, whatever the Host header names.
TEST_F(ServerTest, LocalAddressIsTheListeners) {
  router_.Handle("/where", [](ResponseWriter& w, Request& r) {
    w.Write(r.host + "|" + r.local_addr + "|" + std::to_string(r.local_port));
  });
  start();
  auto a = Fetch(port_, "GET", "/where", {}, "", "localhost:1");
  EXPECT_EQ(a.body, "localhost:1|127.0.0.1|" + std::to_string(port_));
}

// Each request on a kept-alive connection names that connection's two
// ends, whichever connections were served before or between.
TEST_F(ServerTest, EveryRequestNamesItsConnectionsEnds) {
  router_.Handle("/ends", [](ResponseWriter& w, Request& r) {
    w.Write(r.remote_addr + ":" + std::to_string(r.remote_port) + "|" + r.local_addr + ":" +
            std::to_string(r.local_port));
  });
  start();
  auto ownPort = [](const Conn& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    return static_cast<int>(ntohs(a.sin_port));
  };
  Conn one(port_), two(port_);
  for (int round = 0; round < 3; round++) {
    for (Conn* c : {&one, &two}) {
      c->SendRequest("GET", "/ends");
      auto got = c->ReadResponse();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "127.0.0.1:" + std::to_string(ownPort(*c)) + "|127.0.0.1:" + std::to_string(port_))
          << "round " << round;
    }
  }
}

// The hook of AfterSent runs only once the client holds the whole answer:
// it waits for the test to say that the client read the body, which could
// never happen if the hook ran before the body went out.
TEST_F(ServerTest, AfterSentRunsOnceTheClientHasTheAnswer) {
  struct mode {
    std::string path;
    Signal clientHasBody, hookDone;
    std::atomic<int> calls{0};
    std::atomic<bool> sawBody{false}, sent{false};
  };
  mode modes[2];
  modes[0].path = "/body";
  modes[1].path = "/stream";
  for (mode& m : modes) {
    router_.Handle("POST " + m.path, [&m](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      if (m.path == "/stream") {
        w.Stream([](StreamSink& s) { s.Write("<p>the page</p>"); });
      } else {
        w.Write("<p>the page</p>");
      }
      w.AfterSent([&m](bool sent) {
        m.calls++;
        m.sent = sent;
        m.sawBody = m.clientHasBody.Wait(5s);
        m.hookDone.Fire();
      });
    });
  }
  start();
  for (mode& m : modes) {
    SCOPED_TRACE(m.path);
    auto a = Fetch(port_, "POST", m.path, {}, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>the page</p>");
    m.clientHasBody.Fire();
    ASSERT_TRUE(m.hookDone.Wait());
    EXPECT_TRUE(m.sawBody);
    EXPECT_TRUE(m.sent);
    EXPECT_EQ(m.calls.load(), 1);
  }
}

// A request whose AfterSent hook still runs is in flight: Shutdown waits
// for the hook, so that it never runs on after its server's owner has
// freed what the hook reaches.
TEST_F(ServerTest, ShutdownWaitsForAfterSentHooks) {
  Signal entered, release;
  std::atomic<bool> hookDone{false};
  router_.Handle("POST /confirm", [&](ResponseWriter& w, Request&) {
    w.Write("<p>the page</p>");
    w.AfterSent([&](bool) {
      entered.Fire();
      (void)release.Wait(5s);
      hookDone = true;
    });
  });
  start();
  auto a = Fetch(port_, "POST", "/confirm", {}, "");
  EXPECT_EQ(a.body, "<p>the page</p>");
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(server_->InFlight(), 1);
  std::thread releaser([&] {
    std::this_thread::yield();
    release.Fire();
  });
  EXPECT_TRUE(server_->Shutdown(10s));
  EXPECT_TRUE(hookDone);
  releaser.join();
}

TEST_F(ServerTest, HeadOnGetRouteSendsNoBody) {
  router_.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("hello body"); });
  start();
  Conn c(port_);
  c.SendRequest("HEAD", "/page");
  auto head = c.ReadResponse(/*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
  // The next answer on the same connection starts right away: no body
  // was sent for HEAD.
  c.SendRequest("GET", "/page", {"Connection: close"});
  auto get = c.ReadResponse();
  EXPECT_EQ(get.body, "hello body");
}

TEST_F(ServerTest, FormsParseWithErrors) {
  router_.Handle("POST /form", [](ResponseWriter& w, Request& r) {
    auto f = r.PostForm();
    if (!f) {
      Error(w, "bad form: " + f.error().message(), 400);
      return;
    }
    w.Write(f->Get("a") + "," + f->Get("b") + "," + std::to_string(f->All("a").size()) + "," + r.Query().Get("q"));
  });
  start();
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  auto ok = Fetch(port_, "POST", "/form?q=1&a=query", form, "a=x+y%21&b=&a=2");
  EXPECT_EQ(ok.body, "x y!,,2,1");
  auto bad = Fetch(port_, "POST", "/form", form, "a=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad form: invalid URL escape \"%zz\"\n");
  // Another content type is no form: empty values, no error.
  auto other = Fetch(port_, "POST", "/form", {"Content-Type: text/plain"}, "a=1");
  EXPECT_EQ(other.body, ",,0,");
}

TEST_F(ServerTest, StreamWritesArriveOneAtATime) {
  Signal first_read;
  router_.Handle("GET /stream", [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Stream([&](StreamSink& sink) {
      sink.Write("one");
      // The second write waits until the test has the first one.
      first_read.Wait();
      sink.Write("two");
    });
  });
  start();
  Conn c(port_);
  c.SendRequest("GET", "/stream", {"Accept-Encoding: gzip, br"});
  auto head = c.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head.has("Content-Encoding"));  // never compressed
  EXPECT_EQ(c.ReadChunk(), "one");
  first_read.Fire();
  EXPECT_EQ(c.ReadChunk(), "two");
  EXPECT_EQ(c.ReadChunk(), "");
}

TEST_F(ServerTest, StreamSeesClientLeave) {
  Signal saw_gone;
  Signal started;
  router_.Handle("GET /stream", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Stream([&, ctx = r.ctx](StreamSink& sink) {
      sink.Write("hi");
      started.Fire();
      auto end = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < end) {
        if (!sink.ClientConnected()) {
          saw_gone.Fire();
          return;
        }
        ctx.WaitFor(20ms);
      }
    });
  });
  start();
  {
    Conn c(port_);
    c.SendRequest("GET", "/stream");
    c.ReadHead();
    ASSERT_TRUE(started.Wait());
  }
  EXPECT_TRUE(saw_gone.Wait(5s));
}

TEST_F(ServerTest, EachEndedConnectionIsToldWithHowManyStayOpen) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> told;
  ServerOptions o;
  o.on_connection_ended = [&](size_t open) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back(open);
    cv.notify_all();
  };
  auto waitTold = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return told.size() >= n; });
  };
  router_.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("page"); });
  start(o);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; i++) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->SendRequest("GET", "/page");
    EXPECT_EQ(conns.back()->ReadResponse().body, "page");
  }
  conns[0]->Close();
  ASSERT_TRUE(waitTold(1));
  conns[1]->Close();
  ASSERT_TRUE(waitTold(2));
  // One that asks to close is told too.
  conns[2]->SendRequest("GET", "/page", {"Connection: close"});
  EXPECT_EQ(conns[2]->ReadResponse().body, "page");
  ASSERT_TRUE(waitTold(3));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(told, (std::vector<size_t>{2, 1, 0}));
}

TEST_F(ServerTest, ShutdownEndsStreamsAndServeReturns) {
  Signal started;
  std::atomic<bool> ended_by_ctx{false};
  router_.Handle("GET /stream", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Stream([&, ctx = r.ctx](StreamSink& sink) {
      sink.Write("open");
      started.Fire();
      ctx.WaitFor(60s);
      ended_by_ctx = ctx.Done();
    });
  });
  start();
  Conn c(port_);
  c.SendRequest("GET", "/stream");
  c.ReadHead();
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(server_->InFlight(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(ended_by_ctx);
  auto served = server_->Wait();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
  EXPECT_EQ(server_->InFlight(), 0);
  // Nothing listens any more.
  EXPECT_THROW(Conn probe(port_), std::runtime_error);
}

// Once Shutdown has begun nothing more is served, so that what the
// handlers reach may close as soon as it returns: a kept-alive connection
// that sends its next request is closed unanswered, and one whose request
// was still coming in is answered that the server is stopping.
TEST_F(ServerTest, NothingIsServedOnceShutdownHasBegun) {
  std::atomic<int> served{0};
  router_.Handle("GET /page", [&](ResponseWriter& w, Request&) {
    served++;
    w.Write("page");
  });
  start();
  Conn kept(port_);
  kept.SendRequest("GET", "/page");
  ASSERT_EQ(kept.ReadResponse().body, "page");
  // The start of the next head comes with the first request, so that the
  // server holds it when it stops.
  Conn coming(port_);
  coming.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_EQ(coming.ReadResponse().body, "page");
  EXPECT_TRUE(server_->Shutdown(5s));

  kept.SendRequest("GET", "/page");
  EXPECT_THROW(kept.ReadHead(), std::runtime_error);  // closed, nothing written
  coming.Send("\r\n");
  auto r = coming.ReadResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the server is shutting down\n");
  EXPECT_EQ(served, 2);
}

TEST_F(ServerTest, ManyOpenStreamsDoNotStarvePages) {
  std::atomic<int> open{0};
  router_.Handle("GET /stream", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Stream([&, ctx = r.ctx](StreamSink& sink) {
      sink.Write("x");
      open++;
      ctx.WaitFor(30s);
    });
  });
  router_.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("page"); });
  start();
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 24; i++) {
    streams.push_back(std::make_unique<Conn>(port_));
    streams.back()->SendRequest("GET", "/stream");
    streams.back()->ReadHead();
  }
  EXPECT_EQ(Fetch(port_, "GET", "/page").body, "page");
  // Each stream counts itself once its first write is done, which may be
  // just after its client has read the head.
  for (int i = 0; i < 1000 && open.load() < 24; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open.load(), 24);
  EXPECT_TRUE(server_->Shutdown(5s));
}

TEST_F(ServerTest, ThrowingHandlerAnswers500) {
  router_.Handle("GET /boom", [](ResponseWriter& w, Request&) {
    w.Write("partial");
    throw std::runtime_error("boom");
  });
  start();
  auto a = Fetch(port_, "GET", "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal server error\n");
  EXPECT_EQ(server_->InFlight(), 0);
}

// Another account's connection gets the one refusal and the end of the
// connection, whatever it sends or does not send; the handler never runs
// for it. The owner's connections are served as ever, and nothing is said
// of accounts that could be told.
TEST_F(ServerTest, AnotherAccountIsRefusedAtTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account";
  std::atomic<int> hits{0};
  router_.Handle("/", [&](ResponseWriter& w, Request&) {
    hits++;
    w.Write("served");
  });
  std::atomic<int> unknown{0};
  ServerOptions opts;
  opts.other_account_refusal = "owner only";
  opts.on_account_unknown = [&](const base::Error&) { unknown++; };
  start(opts);
  EXPECT_EQ(Fetch(port_, "GET", "/").body, "served");
  int port = port_;
  testsupport::RunUnprivileged([port](const std::string&) {
    // Requests written at once behind each other, a request whose body
    // never ends, and nothing at all: each gets the one answer, then the
    // end of the connection.
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc",
        "",
    };
    for (const auto& req : requests) {
      SCOPED_TRACE(req);
      Conn c(port);
      if (!req.empty()) c.Send(req);
      auto r = c.ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "owner only\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  });
  EXPECT_EQ(hits.load(), 1);
  auto again = Fetch(port_, "GET", "/");
  EXPECT_EQ(again.body, "served");
  EXPECT_EQ(hits.load(), 2);
  EXPECT_EQ(unknown.load(), 0);
}

// A request whose sender closed its socket before the server looked at the
// connection is not served: the remnant of a closed socket names no
// account (the kernel reports it as root's), so a sender cannot write a
// request and leave to pass for the owner. The connections are made
// before the server accepts any, so each is looked at after its close.
TEST_F(ServerTest, ARequestWhoseSenderHasGoneIsNotServed) {
  std::atomic<int> hits{0};
  router_.Handle("/", [&](ResponseWriter& w, Request&) {
    hits++;
    w.Write("served");
  });
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  port_ = (*l)->port();
  for (bool reset : {false, true}) {
    Conn c(port_);
    c.SendRequest("POST", "/", {}, "x=1");
    if (reset) {
      linger lg{1, 0};
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
  }
  ServerOptions opts;
  opts.other_account_refusal = "owner only";
  server_ = std::make_unique<Server>(router_.AsHandler(), opts);
  server_->Start(std::move(*l));
  // Later connections are served, while the two before them are looked
  // at.
  for (int i = 0; i < 20; i++) EXPECT_EQ(Fetch(port_, "GET", "/").body, "served");
  EXPECT_EQ(hits.load(), 20);
}

// Serves three requests in a process that may not open a socket-diagnostics
// socket, then says on standard error what it saw and ends.
[[noreturn]] void serveWithoutSocketDiagnostics() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "no filter\n");
    std::_Exit(2);
  }
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("served"); });
  std::atomic<int> told{0};
  std::string why;
  ServerOptions opts;
  opts.other_account_refusal = "owner only";
  opts.on_account_unknown = [&](const base::Error& e) {
    if (told++ == 0) why = e.Is(platform::ErrNoPeerLookup) ? e.message() : "another error: " + e.message();
  };
  auto l = Listener::Listen("127.0.0.1:0");
  if (!l) std::_Exit(3);
  int port = (*l)->port();
  Server server(router.AsHandler(), opts);
  server.Start(std::move(*l));
  int served = 0;
  for (int i = 0; i < 3; i++) served += Fetch(port, "GET", "/").body == "served";
  std::fprintf(stderr, "served %d, told %d: %s\n", served, told.load(), why.c_str());
  std::_Exit(0);
}

// Where the system cannot tell accounts (here a process that may not open
// a socket-diagnostics socket, as under a sandbox or a kernel without the
// interface), connections are served as without the check, and that is
// said once, with the reason, however many connections come.
TEST(ServerAccounts, WhereAccountsCannotBeToldTheyAreServedAndThatIsSaidOnce) {
  EXPECT_EXIT(serveWithoutSocketDiagnostics(), ::testing::ExitedWithCode(0),
              "served 3, told 1: this system cannot tell which account a connection comes from: socket diagnostics: ");
}

TEST(Listener, AddressesAndNoSharedPort) {
  auto a = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:" + std::to_string((*a)->port()));
  // A second listener on the same port is refused (no SO_REUSEPORT).
  auto b = Listener::Listen("127.0.0.1:" + std::to_string((*a)->port()));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos) << b.error().message();
  auto l = Listener::Listen("localhost:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Addr().starts_with("127.0.0.1:"));
  for (const char* bad : {"7777", "127.0.0.1:x", "127.0.0.1:70000", "example.com:80"}) {
    auto r = Listener::Listen(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with(std::string("listen tcp ") + bad + ": ")) << r.error().message();
  }
}

}  // namespace
}  // namespace httpserver
