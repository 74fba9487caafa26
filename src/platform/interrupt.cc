#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

namespace {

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

// Waits for another request until `deadline`; 0 when none came.
int waitAgain(const sigset_t& set, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
    siginfo_t info;
    int sig = ::sigtimedwait(&set, &info, &ts);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;  // EAGAIN: the time is up
  }
}

}  // namespace

void WatchInterrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace) {
  sigset_t set = interruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, grace, fn = std::move(on_interrupt)] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    fn();
    int again = waitAgain(set, deadline);
    endBy(again ? again : sig);
  }).detach();
}

}  // namespace platform
