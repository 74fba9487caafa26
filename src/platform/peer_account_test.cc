#include "platform/peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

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

void listenOn(const char* address, Listening& l, bool v6only = true) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ASSERT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
    v6->sin6_family = family = AF_INET6;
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

// A connection to `l` from `address` (the listener's own family when
// empty): the client's socket, then the accepted one.
void connectTo(const Listening& l, const char* address, Fd& client, Fd& accepted) {
  sockaddr_storage to = l.addr;
  int family = to.ss_family;
  if (address != nullptr) {
    // The listener is dual-stack on "::": reach it at this IPv4 address.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    uint16_t port = reinterpret_cast<const sockaddr_in6*>(&l.addr)->sin6_port;
    to = {};
    v4->sin_family = family = AF_INET;
    v4->sin_port = port;
    ASSERT_EQ(inet_pton(AF_INET, address, &v4->sin_addr), 1);
  }
  client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(client.get(), 0);
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), len), 0) << std::strerror(errno);
  accepted.reset(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0) << std::strerror(errno);
}

TEST(LoopbackPeerAccountTest, BothEndsOfALoopbackConnectionAreThisAccount) {
  struct Case {
    const char* name;
    const char* listen;
    bool v6only;
    const char* from;  // nullptr: the listener's own address
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", true, nullptr},
      {"another address of 127/8", "127.3.4.5", true, nullptr},
      {"IPv6", "::1", true, nullptr},
      // Accepted on a dual-stack socket: the ends are IPv4-mapped.
      {"IPv4 to a dual-stack listener", "::", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listening l;
    listenOn(c.listen, l, c.v6only);
    Fd client, accepted;
    connectTo(l, c.from, client, accepted);
    auto got = LoopbackPeerAccount(accepted.get());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ThisAccount());
    // And the other way: the client asks of the accepted socket.
    auto back = LoopbackPeerAccount(client.get());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, ThisAccount());
  }
  EXPECT_EQ(ThisAccount(), std::to_string(::geteuid()));
}

TEST(LoopbackPeerAccountTest, AConnectionFromAnotherAccountIsThatAccount) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Listening l;
    listenOn(address, l);
    // The lookup runs while the child's connection is open: the child
    // waits for the end of the connection, which comes after the lookup.
    base::Result<std::string> got = base::Fail(base::Error::New("no connection came"));
    std::thread server([&] {
      pollfd p{l.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return;
      Fd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      got = LoopbackPeerAccount(accepted.get());
    });
    sockaddr_storage to = l.addr;
    socklen_t len = l.len;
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
TEST(LoopbackPeerAccountTest, APeerThatHasClosedTellsNoAccount) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Listening l;
    listenOn("127.0.0.1", l);
    Fd client, accepted;
    connectTo(l, nullptr, client, accepted);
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
    auto got = LoopbackPeerAccount(accepted.get());
    ASSERT_FALSE(got) << "named " << *got;
    EXPECT_TRUE(got.error().Is(ErrPeerClosed)) << got.error().message();
  }
}

TEST(LoopbackPeerAccountTest, WhatIsNoLoopbackTCPConnectionIsNotLookedUp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  auto unix_socket = LoopbackPeerAccount(a.get());
  ASSERT_FALSE(unix_socket);
  EXPECT_TRUE(unix_socket.error().Is(ErrPeerNotLoopback)) << unix_socket.error().message();

  // A UDP socket "connected" on loopback has two loopback ends but no
  // connection.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto datagram = LoopbackPeerAccount(udp.get());
  ASSERT_FALSE(datagram);
  EXPECT_TRUE(datagram.error().Is(ErrPeerNotLoopback)) << datagram.error().message();

  // Not a socket at all.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd r(pipe_fds[0]), w(pipe_fds[1]);
  auto pipe_end = LoopbackPeerAccount(r.get());
  ASSERT_FALSE(pipe_end);
  EXPECT_FALSE(pipe_end.error().Is(ErrNoPeerLookup));
}

}  // namespace
}  // namespace platform
