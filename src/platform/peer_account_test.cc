#include "platform/peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/net_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A listening socket on `address` (IPv4 or IPv6 text), port chosen by the
// system; its address for connecting back.
struct Listening {
  Fd fd;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

void listenOn(const char* address, Listening& l, bool v6only = true, uint16_t port = 0) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ASSERT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
    v6->sin6_family = family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  l.fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(l.fd.get(), 0) << std::strerror(errno);
  if (family == AF_INET6) {
    int on = v6only ? 1 : 0;
    ASSERT_EQ(::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  }
  ASSERT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << address << ": " << std::strerror(errno);
  ASSERT_EQ(::listen(l.fd.get(), 8), 0);
  l.len = sizeof l.addr;
  ASSERT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &l.len), 0);
}

// The address `address` (IPv4 or IPv6 text) at the port of `l`; the
// listener's own address when null.
sockaddr_storage addressOf(const Listening& l, const char* address) {
  if (address == nullptr) return l.addr;
  uint16_t port = l.addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&l.addr)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&l.addr)->sin6_port;
  sockaddr_storage to{};
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
  }
  return to;
}

// A connection to `l` at `address` (the listener's own when null): the
// client's socket, then the accepted one.
void connectTo(const Listening& l, const char* address, Fd& client, Fd& accepted) {
  sockaddr_storage to = addressOf(l, address);
  int family = to.ss_family;
  client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(client.get(), 0);
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), len), 0) << std::strerror(errno);
  accepted.reset(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0) << std::strerror(errno);
}

// This machine's first address of `family` off loopback, or "" (said on
// standard output).
std::string networkAddress(int family) {
  auto all = testsupport::LocalNetworkAddresses(family);
  if (all.empty()) {
    std::printf("this machine has no %s address off loopback: its cases are left out\n",
                family == AF_INET ? "IPv4" : "IPv6");
    return "";
  }
  return all.front();
}

TEST(LocalPeerAccountTest, BothEndsOfALocalConnectionAreThisAccount) {
  struct Case {
    std::string name;
    std::string listen;
    bool v6only;
    std::string to;  // empty: the listener's own address
  };
  std::vector<Case> cases = {
      {"IPv4", "127.0.0.1", true, ""},
      {"another address of 127/8", "127.3.4.5", true, ""},
      {"IPv6", "::1", true, ""},
      // Accepted on a dual-stack socket: the ends are IPv4-mapped.
      {"IPv4 to a dual-stack listener", "::", false, "127.0.0.1"},
  };
  // Both ends on one of this machine's network addresses: a wildcard
  // listener reached over it, or one bound to it.
  if (std::string v4 = networkAddress(AF_INET); !v4.empty()) {
    cases.push_back({"this machine's IPv4 address " + v4, v4, true, ""});
    cases.push_back({"a wildcard listener over " + v4, "0.0.0.0", true, v4});
    cases.push_back({"a dual-stack wildcard listener over " + v4, "::", false, v4});
  }
  if (std::string v6 = networkAddress(AF_INET6); !v6.empty()) {
    cases.push_back({"a wildcard listener over " + v6, "::", true, v6});
  }
  // Sockets kept from one question to the next tell the same.
  PeerAccounts kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listening l;
    listenOn(c.listen.c_str(), l, c.v6only);
    Fd client, accepted;
    connectTo(l, c.to.empty() ? nullptr : c.to.c_str(), client, accepted);
    auto got = LocalPeerAccount(accepted.get());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ThisAccount());
    auto again = kept.Of(accepted.get());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, ThisAccount());
    // And the other way: the client asks of the accepted socket.
    auto back = LocalPeerAccount(client.get());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, ThisAccount());
  }
  EXPECT_EQ(ThisAccount(), std::to_string(::geteuid()));
}

TEST(LocalPeerAccountTest, AConnectionFromAnotherAccountIsThatAccount) {
  struct Case {
    std::string listen, to;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  if (std::string v4 = networkAddress(AF_INET); !v4.empty()) cases.push_back({"0.0.0.0", v4});
  if (std::string v6 = networkAddress(AF_INET6); !v6.empty()) cases.push_back({"::", v6});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " over " + c.to);
    Listening l;
    listenOn(c.listen.c_str(), l);
    // The lookup runs while the child's connection is open: the child
    // waits for the end of the connection, which comes after the lookup.
    base::Result<std::string> got = base::Fail(base::Error::New("no connection came"));
    std::thread server([&] {
      pollfd p{l.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return;
      Fd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      got = LocalPeerAccount(accepted.get());
    });
    sockaddr_storage to = addressOf(l, c.to.c_str());
    socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    testsupport::RunUnprivileged([&](const std::string&) {
      Fd c(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), len), 0) << std::strerror(errno);
      char b;
      pollfd p{c.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      EXPECT_EQ(::recv(c.get(), &b, 1, 0), 0);
    });
    server.join();
    ASSERT_TRUE(got) << got.error().message();
    unsigned expected = ::geteuid() == 0 ? testsupport::kUnprivilegedID : ::geteuid();
    EXPECT_EQ(*got, std::to_string(expected));
    if (::geteuid() == 0) {
      EXPECT_NE(*got, ThisAccount());
    }
  }
}

// A client that sent and left before the lookup: its socket is only a
// time-wait remnant (which the kernel reports as owned by uid 0) or gone
// with a reset. Neither names an account, and neither is mistaken for
// this one.
TEST(LocalPeerAccountTest, APeerThatHasClosedTellsNoAccount) {
  PeerAccounts kept;
  std::vector<std::string> over = {"127.0.0.1"};
  if (std::string v4 = networkAddress(AF_INET); !v4.empty()) over.push_back(v4);
  for (const auto& address : over)
    for (bool reset : {false, true}) {
      SCOPED_TRACE(address + (reset ? " reset" : " closed"));
      Listening l;
      listenOn("0.0.0.0", l);
      Fd client, accepted;
      connectTo(l, address.c_str(), client, accepted);
      ASSERT_EQ(::send(client.get(), "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
      if (reset) {
        linger lg{1, 0};
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
      }
      client.reset();
      // Wait for the end to arrive: the request, then end of stream or the
      // reset.
      char buf[64];
      for (;;) {
        pollfd p{accepted.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        ssize_t n = ::recv(accepted.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
      }
      auto got = LocalPeerAccount(accepted.get());
      ASSERT_FALSE(got) << "named " << *got;
      EXPECT_TRUE(got.error().Is(ErrPeerClosed)) << got.error().message();
      auto again = kept.Of(accepted.get());
      ASSERT_FALSE(again) << "named " << *again;
      EXPECT_TRUE(again.error().Is(ErrPeerClosed)) << again.error().message();
    }
}

// A peer on another machine (a network namespace of its own, over a
// virtual cable) has no socket here: it is told as not local, never as
// one that has closed (which would leave it unserved), and no account is
// made up for it. From this machine's own side of the cable, the same
// address is a local peer again.
TEST(LocalPeerAccountTest, APeerOnAnotherMachineIsNotLocal) {
  // The machines are new: nothing else listens there.
  constexpr uint16_t kPort = 7777;
  std::string skip;
  std::string said = testsupport::RunAcrossMachines(
      [](const std::function<void()>& ready) -> std::string {
        Listening l;
        listenOn("0.0.0.0", l, true, kPort);
        if (::testing::Test::HasFatalFailure()) return "no listener";
        ready();
        pollfd p{l.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return "no connection came";
        Fd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto got = LocalPeerAccount(accepted.get());
        std::string out =
            got ? "named " + *got
                : (got.error().Is(ErrPeerNotLocal) ? "not local" : "another error: " + got.error().message());
        // Its own address, reached from here.
        Fd client, mine;
        connectTo(l, testsupport::kHereAddress, client, mine);
        auto own = LocalPeerAccount(mine.get());
        return out + ", own address " + (own ? "named " + *own : own.error().message());
      },
      []() -> std::string {
        // Until the other machine has looked and closed the connection.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, testsupport::kHereAddress, &to.sin_addr);
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          return std::string("connect: ") + std::strerror(errno);
        }
        char b;
        pollfd p{c.get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1 || ::recv(c.get(), &b, 1, 0) != 0) return "no end of the connection";
        return "connected";
      },
      &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(said, "here: not local, own address named " + ThisAccount() + "\nthere: connected\n");
}

TEST(LocalPeerAccountTest, WhatIsNoTCPConnectionIsNotLookedUp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  auto unix_socket = LocalPeerAccount(a.get());
  ASSERT_FALSE(unix_socket);
  EXPECT_TRUE(unix_socket.error().Is(ErrPeerNotLocal)) << unix_socket.error().message();

  // A UDP socket "connected" on loopback has two loopback ends but no
  // connection.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto datagram = LocalPeerAccount(udp.get());
  ASSERT_FALSE(datagram);
  EXPECT_TRUE(datagram.error().Is(ErrPeerNotLocal)) << datagram.error().message();

  // Not a socket at all.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd r(pipe_fds[0]), w(pipe_fds[1]);
  auto pipe_end = LocalPeerAccount(r.get());
  ASSERT_FALSE(pipe_end);
  EXPECT_FALSE(pipe_end.error().Is(ErrNoPeerLookup));
}

}  // namespace
}  // namespace platform
