#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "httpserver/client_watch_internal.h"
#include "httpserver/testclient.h"

namespace httpserver::internal {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Signal;

// Both ends of one TCP connection over 127.0.0.1.
struct Pair {
  int server = -1;  // the end that is watched
  int client = -1;
  Pair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listen";
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
  }
  ~Pair() {
    closeClient();
    closeServer();
  }
  void closeClient() {
    if (client >= 0) ::close(client);
    client = -1;
  }
  void closeServer() {
    if (server >= 0) ::close(server);
    server = -1;
  }
};

// Waits (bounded) until `w` has armed `n` watches in all.
bool waitArmed(const ClientWatcher& w, uint64_t n) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (w.Armed() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the client end reads the end of the stream within `d`.
bool clientSeesEnd(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(d.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(ClientWatcher, RequestsShorterThanTheDelayAreNeverArmed) {
  ClientWatcher w;
  Pair p;
  std::atomic<int> told{0};
  for (int i = 0; i < 1000; i++) {
    auto token = w.Watch(p.server, [&] { told++; });
    ASSERT_NE(token, nullptr);
  }
  // A watch made and dropped within microseconds: no epoll entry, no wake.
  // (A thread preempted past the whole delay between the two would arm
  // one; a loaded machine may do that now and then, not often.)
  EXPECT_LT(w.Armed(), 10u);
  EXPECT_EQ(told.load(), 0);
}

TEST(ClientWatcher, ALongRequestIsToldItsClientLeft) {
  // Cases: the client leaves before the watch is armed (seen when it is),
  // after it is armed, or only shuts its sending side.
  enum class Leave { kBeforeArming, kAfterArming, kShutdownWrite };
  for (Leave how : {Leave::kBeforeArming, Leave::kAfterArming, Leave::kShutdownWrite}) {
    SCOPED_TRACE(static_cast<int>(how));
    ClientWatcher w;
    Pair p;
    Signal gone;
    std::atomic<int> told{0};
    auto token = w.Watch(p.server, [&] {
      told++;
      gone.Fire();
    });
    ASSERT_NE(token, nullptr);
    if (how == Leave::kBeforeArming) p.closeClient();
    if (how != Leave::kBeforeArming) {
      ASSERT_TRUE(waitArmed(w, 1));
      EXPECT_EQ(told.load(), 0);  // still there
      if (how == Leave::kShutdownWrite) {
        ::shutdown(p.client, SHUT_WR);
      } else {
        p.closeClient();
      }
    }
    EXPECT_TRUE(gone.Wait(10s));
    token.reset();
    EXPECT_EQ(told.load(), 1);
  }
}

TEST(ClientWatcher, ADroppedWatchIsNotToldAndHoldsNoSocket) {
  ClientWatcher w;
  Pair a, b;
  std::atomic<bool> a_told{false};
  auto ta = w.Watch(a.server, [&] { a_told = true; });
  ASSERT_TRUE(waitArmed(w, 1));
  ta.reset();
  // The socket ends the moment it is closed: the watcher keeps no hold on
  // it (its client reads the end at once).
  a.closeServer();
  EXPECT_TRUE(clientSeesEnd(a.client, 5s));
  a.closeClient();
  // A later watch is told of its client; the dropped one, whose client
  // left first, was not.
  Signal b_gone;
  auto tb = w.Watch(b.server, [&] { b_gone.Fire(); });
  ASSERT_TRUE(waitArmed(w, 2));
  b.closeClient();
  EXPECT_TRUE(b_gone.Wait(10s));
  EXPECT_FALSE(a_told.load());
}

TEST(ClientWatcher, WatchesMayOutliveTheWatcher) {
  Pair a, b;
  std::shared_ptr<void> armed, pending;
  {
    ClientWatcher w;
    armed = w.Watch(a.server, [] {});
    ASSERT_TRUE(waitArmed(w, 1));
    pending = w.Watch(b.server, [] {});
  }
  // Dropped after the watcher went: nothing is touched.
  armed.reset();
  pending.reset();
}

}  // namespace
}  // namespace httpserver::internal
