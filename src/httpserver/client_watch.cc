#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "httpserver/client_watch_internal.h"

namespace httpserver::internal {

namespace {

using Clock = std::chrono::steady_clock;

// The epoll data of the wake descriptor; watches are numbered from 1.
constexpr uint64_t kWakeID = 0;

}  // namespace

struct ClientWatcher::State {
  struct Watched {
    int fd;
    std::function<void()> gone;
    Clock::time_point due;  // when it is armed
  };
  std::mutex mu;
  // Not armed yet. Numbers grow with the time of Watch and every watch
  // waits the same delay, so the first entry is the next one due.
  std::map<uint64_t, Watched> pending;  // guarded by mu
  std::map<uint64_t, Watched> armed;    // guarded by mu: in the epoll set
  uint64_t next = 1;                    // guarded by mu
  bool stop = false;                    // guarded by mu
  bool started = false;                 // guarded by mu
  // The thread waits without a time limit: a new watch must wake it.
  bool sleeping = false;  // guarded by mu
  // A watch came since the thread last looked: it keeps ticking.
  bool busy = false;  // guarded by mu
  int ep = -1;
  int wake = -1;  // an eventfd in the set
  std::atomic<uint64_t> armedCount{0};
  std::thread thread;

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Arms every watch that has come due; mu held. A socket whose peer has
  // already gone is reported by the next wait.
  void armDue(Clock::time_point now) {
    while (!pending.empty() && pending.begin()->second.due <= now) {
      auto node = pending.extract(pending.begin());
      epoll_event ev{};
      ev.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR are always reported
      ev.data.u64 = node.key();
      // A socket that cannot be added (already in the set) is not watched.
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, node.mapped().fd, &ev) != 0) continue;
      armedCount.fetch_add(1, std::memory_order_relaxed);
      armed.insert(std::move(node));
    }
  }

  // How long the thread may wait; mu held.
  int waitMillis(Clock::time_point now) {
    if (!pending.empty()) {
      auto d = std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->second.due - now);
      return static_cast<int>(std::max<int64_t>(d.count(), 0));
    }
    if (busy) {
      // Requests come: a watch made during the wait is due after it, so no
      // watch needs a wake.
      busy = false;
      return static_cast<int>(kArmDelay.count());
    }
    sleeping = true;
    return -1;
  }

  void loop() {
    std::vector<epoll_event> events(64);
    std::vector<std::function<void()>> gone;
    for (;;) {
      int timeout;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) return;
        auto now = Clock::now();
        armDue(now);
        timeout = waitMillis(now);
      }
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        sleeping = false;
        for (int i = 0; i < n; i++) {
          uint64_t id = events[static_cast<size_t>(i)].data.u64;
          if (id == kWakeID) {
            uint64_t count;
            (void)!::read(wake, &count, sizeof count);
            continue;
          }
          // A watch dropped since the wait returned is not told.
          auto it = armed.find(id);
          if (it == armed.end()) continue;
          // Its socket is still open: the token, which is dropped before
          // the socket is closed, waits for this lock.
          (void)::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
          gone.push_back(std::move(it->second.gone));
          armed.erase(it);
        }
      }
      for (auto& fn : gone) fn();
      gone.clear();
    }
  }

  // Starts the thread; mu held. False when it cannot run.
  bool startLocked() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeID;
    if (wake < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      closeDescriptors();
      return false;
    }
    try {
      thread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      closeDescriptors();
      return false;
    }
    started = true;
    return true;
  }

  void closeDescriptors() {
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
    wake = ep = -1;
  }

  // Drops the watch `id`: an armed one leaves the epoll set before its
  // socket can be closed.
  void drop(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    if (pending.erase(id) != 0) return;
    auto it = armed.find(id);
    if (it == armed.end()) return;
    if (ep >= 0) (void)::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    armed.erase(it);
  }
};

ClientWatcher::ClientWatcher() : state_(std::make_shared<State>()) {}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    if (!state_->started) return;
    // Under the lock, so that the thread is not between its look at
    // `stop` and a wait without end.
    state_->poke();
  }
  state_->thread.join();
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closeDescriptors();
}

std::shared_ptr<void> ClientWatcher::Watch(int fd, std::function<void()> gone) {
  if (fd < 0) return nullptr;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stop) return nullptr;
    if (!state_->started && !state_->startLocked()) return nullptr;
    id = state_->next++;
    state_->pending.emplace_hint(state_->pending.end(), id,
                                 State::Watched{fd, std::move(gone), Clock::now() + kArmDelay});
    state_->busy = true;
    if (state_->sleeping) {
      state_->sleeping = false;
      state_->poke();
    }
  }
  return std::shared_ptr<void>(state_.get(), [s = state_, id](void*) { s->drop(id); });
}

uint64_t ClientWatcher::Armed() const { return state_->armedCount.load(std::memory_order_relaxed); }

}  // namespace httpserver::internal
