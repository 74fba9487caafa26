// What happens to a connection before it is served: the account check on
// every address of this machine, done on the accepting thread so that a
// refused connection costs no thread, and the queue that holds a burst
// of connections until they are taken.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "httpserver/testclient.h"
#include "platform/peer_account.h"
#include "platform/process_wide.h"
#include "testsupport/net_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RawResponse;
using testing::Signal;

// The threads of process `pid`, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// One request on a connection of its own to `address`:`port`.
RawResponse fetchAt(const std::string& address, int port) {
  Conn c(address, port);
  c.SendRequest("GET", "/", {"Connection: close"});
  return c.ReadResponse();
}

// A server of "served" that refuses other accounts, on `address`.
struct Screened {
  explicit Screened(const std::string& address) {
    router.Handle("/", [this](ResponseWriter& w, Request&) {
      hits++;
      w.Write("served");
    });
    ServerOptions opts;
    opts.other_account_refusal = "owner only";
    opts.on_account_unknown = [this](const base::Error&) { unknown++; };
    auto l = Listener::Listen(address);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    port = (*l)->port();
    server = std::make_unique<Server>(router.AsHandler(), opts);
    server->Start(std::move(*l));
  }
  Router router;
  std::unique_ptr<Server> server;
  int port = 0;
  std::atomic<int> hits{0};
  std::atomic<int> unknown{0};
};

// With a wildcard listener, a connection over any address of this
// machine, loopback or not, is one whose account the kernel knows: the
// owner is served on each, another account is refused on each at the
// socket, and nothing is said of accounts that cannot be told.
TEST(AcceptTest, AWildcardListenerRefusesAnotherAccountOverEveryAddressOfThisMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account";
  auto v4 = testsupport::LocalNetworkAddresses(AF_INET);
  auto v6 = testsupport::LocalNetworkAddresses(AF_INET6);
  if (v4.empty() && v6.empty()) std::printf("this machine has no address off loopback: only loopback is tried\n");
  struct Case {
    std::string listen;
    std::vector<std::string> over;
  };
  Case cases[] = {{"0.0.0.0:0", {"127.0.0.1"}}, {"[::]:0", {"::1", "127.0.0.1"}}};
  for (const auto& a : v4) {
    cases[0].over.push_back(a);
    // The IPv6 wildcard takes IPv4 connections too.
    cases[1].over.push_back(a);
  }
  for (const auto& a : v6) cases[1].over.push_back(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Screened s(c.listen);
    ASSERT_NE(s.port, 0);
    for (const auto& a : c.over) EXPECT_EQ(fetchAt(a, s.port).body, "served") << a;
    int port = s.port;
    auto over = c.over;
    testsupport::RunUnprivileged([port, over](const std::string&) {
      for (const auto& a : over) {
        SCOPED_TRACE(a);
        Conn conn(a, port);
        conn.SendRequest("GET", "/", {}, "", "127.0.0.1");
        auto r = conn.ReadResponse();
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "owner only\n");
        EXPECT_TRUE(conn.ClosedByPeer());
      }
    });
    EXPECT_EQ(s.hits.load(), static_cast<int>(c.over.size()));
    EXPECT_EQ(s.unknown.load(), 0);
  }
}

// Another account's connections are refused by the threads that accept
// them: however many it opens and holds without a word, none gets a
// thread of the server's, and each still gets its one answer and the end
// of its connection. (Turned away on a thread of its own, each would
// hold it while the server waited for its client's end.)
TEST(AcceptTest, RefusedConnectionsCostTheServerNoThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account";
  Screened s("127.0.0.1:0");
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(s.server->InFlight(), 0);
  EXPECT_EQ(testing::Fetch(s.port, "GET", "/").body, "served");
  int port = s.port;
  pid_t server_pid = ::getpid();
  int before = threadsOf(server_pid);
  testsupport::RunUnprivileged([port, server_pid, before](const std::string&) {
    constexpr int kConnections = 300;
    std::vector<std::unique_ptr<Conn>> held;
    int most = 0;
    for (int i = 0; i < kConnections; i++) {
      held.push_back(std::make_unique<Conn>(port));
      // Half a request head: the rest never comes.
      if (i % 2 == 0) held.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      if (i % 16 == 0) most = std::max(most, threadsOf(server_pid));
    }
    // Every one of them answered while all are still open.
    for (auto& c : held) {
      auto r = c->ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "owner only\n");
      most = std::max(most, threadsOf(server_pid));
    }
    for (auto& c : held) EXPECT_TRUE(c->ClosedByPeer());
    most = std::max(most, threadsOf(server_pid));
    // At most the three accepting threads that join the first while
    // connections come faster than it takes them, and one to spare.
    EXPECT_LE(most, before + 4) << "the server had " << before << " threads before the connections";
  });
  EXPECT_EQ(s.hits.load(), 1);
  EXPECT_EQ(testing::Fetch(s.port, "GET", "/").body, "served");
}

// The queue of connections not yet accepted is as long as the system
// allows: a burst of a thousand connections is taken in whole by the
// kernel before the server accepts any (none waits for its handshake to
// be tried again), and each is then served.
TEST(AcceptTest, TheListenQueueHoldsABurst) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  int port = (*l)->port();
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  constexpr int kBurst = 1000;
  if (somaxconn < kBurst) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn << ", below the burst";
  size_t files = platform::OpenFileLimit();
  if (files != 0 && files < 2 * kBurst + 256) GTEST_SKIP() << "too few descriptors (" << files << ") for the burst";

  // Not yet accepting: every connection of the burst must find room in
  // the queue.
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBurst; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // A dropped handshake is tried again only after a second.
  auto deadline = std::chrono::steady_clock::now() + 900ms;
  int established = 0;
  for (int fd : fds) {
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
      if (info.tcpi_state == TCP_ESTABLISHED) {
        established++;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  EXPECT_EQ(established, kBurst);

  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("served"); });
  Server server(router.AsHandler());
  server.Start(std::move(*l));
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int served = 0;
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) continue;
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    served += got.starts_with("HTTP/1.1 200 ") && got.ends_with("served");
    ::close(fd);
  }
  EXPECT_EQ(served, kBurst);
}

// Shutdown stops the listening at once: the moment it returns, a new
// connection is refused, whatever the accepting threads are doing.
TEST(AcceptTest, NothingListensOnceShutdownHasReturned) {
  for (int round = 0; round < 20; round++) {
    Screened s("127.0.0.1:0");
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(testing::Fetch(s.port, "GET", "/").body, "served");
    EXPECT_TRUE(s.server->Shutdown(2s));
    EXPECT_THROW(Conn(s.port), std::runtime_error) << round;
  }
}

// A peer on another machine (a network namespace of its own, over a
// virtual cable) to a wildcard listener: the kernel cannot name its
// account, so it is served on its requests alone, and that is said once.
TEST(AcceptTest, APeerOnAnotherMachineIsServedOnItsRequestsAloneAndThatIsSaidOnce) {
  constexpr int kPort = 7777;  // the machines are new: nothing else listens there
  constexpr int kFetches = 3;
  std::string skip;
  std::string said = testsupport::RunAcrossMachines(
      [](const std::function<void()>& ready) -> std::string {
        Router router;
        std::atomic<int> hits{0};
        Signal all;
        router.Handle("/", [&](ResponseWriter& w, Request&) {
          w.Write("served");
          if (++hits == kFetches) all.Fire();
        });
        std::mutex mu;
        int told = 0;
        std::string why;
        ServerOptions opts;
        opts.other_account_refusal = "owner only";
        opts.on_account_unknown = [&](const base::Error& e) {
          std::lock_guard<std::mutex> lock(mu);
          if (told++ == 0) why = e.Is(platform::ErrPeerNotLocal) ? e.message() : "another error: " + e.message();
        };
        auto l = Listener::Listen("0.0.0.0:" + std::to_string(kPort));
        if (!l) return l.error().message();
        Server server(router.AsHandler(), opts);
        server.Start(std::move(*l));
        ready();
        bool got = all.Wait(30s);
        server.Shutdown(2s);
        std::lock_guard<std::mutex> lock(mu);
        return fmt::format("{} {}, told {}: {}", got ? "served" : "not all served, only", hits.load(), told, why);
      },
      [] {
        std::string out;
        for (int i = 0; i < kFetches; i++) {
          try {
            out += fetchAt(testsupport::kHereAddress, kPort).body + " ";
          } catch (const std::exception& e) {
            out += std::string(e.what()) + " ";
          }
        }
        return out;
      },
      &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(said,
            "here: served 3, told 1: the other end of the connection is not on this machine\n"
            "there: served served served \n");
}

}  // namespace
}  // namespace httpserver
