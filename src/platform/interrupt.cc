#include "platform/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/interrupt_internal.h"

namespace platform {

namespace {

// What WatchInterrupts set up. Made by its call, never freed: the
// requests may come until the process ends.
struct watchState {
  std::function<void()> on_interrupt;
  std::chrono::milliseconds grace{0};
  sigset_t signals;
  // The signals' queue, read without blocking; -1 where the system gives
  // none, and then only the watcher thread takes them (sigwait).
  int fd = -1;
  std::atomic<bool> first_taken{false};
  std::once_flag thread_started;
};

// Constant-initialised: nothing is made before WatchInterrupts.
std::atomic<watchState*> watching{nullptr};

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as `sig` does by default, so that the parent sees the
// signal as the cause.
[[noreturn]] void endBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

// The next request, without waiting: its signal, or 0.
int takeOne(watchState& s) {
  if (s.fd >= 0) {
    signalfd_siginfo info;
    ssize_t n = ::read(s.fd, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
  timespec now{0, 0};
  int sig = ::sigtimedwait(&s.signals, nullptr, &now);
  return sig > 0 ? sig : 0;
}

// Waits for another request until `deadline`; 0 when none came (or when
// another thread took it, which then ends the process itself).
int waitAgain(watchState& s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    if (s.fd >= 0) {
      pollfd p{s.fd, POLLIN, 0};
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int ready = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30)));
      if (ready < 0 && errno != EINTR) return 0;
      if (ready > 0) {
        if (int sig = takeOne(s)) return sig;
      }
      continue;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
    siginfo_t info;
    int sig = ::sigtimedwait(&s.signals, &info, &ts);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;  // EAGAIN: the time is up
  }
}

// Acts on a request that this thread took.
void noticed(watchState& s, int sig) {
  if (s.first_taken.exchange(true)) endBy(sig);
  // From now on a thread ends the process at the next request or once the
  // grace is over, whatever the command does meanwhile.
  auto deadline = std::chrono::steady_clock::now() + s.grace;
  std::thread([&s, sig, deadline] {
    int again = waitAgain(s, deadline);
    endBy(again ? again : sig);
  }).detach();
  s.on_interrupt();
}

}  // namespace

void WatchInterrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace) {
  auto* s = new watchState();
  s->on_interrupt = std::move(on_interrupt);
  s->grace = grace;
  s->signals = interruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &s->signals, nullptr);
  s->fd = ::signalfd(-1, &s->signals, SFD_NONBLOCK | SFD_CLOEXEC);
  watching.store(s, std::memory_order_release);
  // Without a queue to poll, only a thread can take them.
  if (s->fd < 0) WatchInterruptsOnThread();
}

void WatchInterruptsOnThread() {
  watchState* s = watching.load(std::memory_order_acquire);
  if (!s) return;
  std::call_once(s->thread_started, [s] {
    std::thread([s] {
      for (;;) {
        int sig = 0;
        if (s->fd >= 0) {
          pollfd p{s->fd, POLLIN, 0};
          if (::poll(&p, 1, -1) > 0) sig = takeOne(*s);
        } else if (::sigwait(&s->signals, &sig) != 0) {
          sig = 0;
        }
        if (sig) noticed(*s, sig);
      }
    }).detach();
  });
}

int pollTakingInterrupts(pollfd* fds, nfds_t n, int timeout_ms) {
  watchState* s = watching.load(std::memory_order_acquire);
  if (!s || s->fd < 0) return ::poll(fds, n, timeout_ms);
  pollfd all[8];
  nfds_t count = std::min<nfds_t>(n, 7);
  std::copy(fds, fds + count, all);
  all[count] = {s->fd, POLLIN, 0};
  int ready = ::poll(all, count + 1, timeout_ms);
  if (ready < 0) return ready;
  std::copy(all, all + count, fds);
  if (all[count].revents) {
    if (int sig = takeOne(*s)) noticed(*s, sig);
    if (--ready == 0) {
      errno = EINTR;
      return -1;
    }
  }
  return ready;
}

}  // namespace platform
