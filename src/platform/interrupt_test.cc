#include "platform/interrupt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Each case runs in a child process of its own: the watcher changes the
// signal mask and may end the process.
class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits, bounded, until `flag` is set.
bool waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag; i++) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST_F(Interrupts, FirstRequestCallsBackAndTheSecondEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          static std::atomic<bool> called{false};
          static std::atomic<int> calls{0};
          WatchInterrupts(
              [] {
                calls++;
                called = true;
              },
              60s);
          WatchInterruptsOnThread();
          ::kill(::getpid(), sig);
          if (!waitFor(called)) _exit(10);
          std::fprintf(stderr, "called back %d time(s)\n", calls.load());
          // The first request did not end the process; the second does.
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(30s);
          _exit(11);
        },
        ::testing::KilledBySignal(sig), "called back 1 time\\(s\\)");
  }
}

TEST_F(Interrupts, ARequestLeftUnfinishedEndsTheProcessAfterTheGrace) {
  EXPECT_EXIT(
      {
        WatchInterrupts([] { std::fprintf(stderr, "cancelled\n"); }, 100ms);
        WatchInterruptsOnThread();
        ::kill(::getpid(), SIGTERM);
        // A command that does not notice the cancellation.
        std::this_thread::sleep_for(30s);
        _exit(11);
      },
      ::testing::KilledBySignal(SIGTERM), "cancelled");
}

TEST_F(Interrupts, ThreadsStartedLaterDoNotTakeTheSignal) {
  // A thread started after the watcher would end the process if it could
  // take the signal with its default action.
  EXPECT_EXIT(
      {
        static std::atomic<bool> called{false};
        WatchInterrupts([] { called = true; }, 60s);
        WatchInterruptsOnThread();
        std::thread([] {
          ::kill(::getpid(), SIGINT);
          std::this_thread::sleep_for(30s);
        }).detach();
        if (!waitFor(called)) _exit(10);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The threads of this process.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A child that sends this process `signals` (each a signal name, in turn)
// and then sleeps far longer than any test waits; run under `ctx`, waited
// for through ReadOutputs or Wait.
std::unique_ptr<Process> startSender(const base::Context& ctx, const std::string& signals) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "for s in " + signals + "; do kill -$s $PPID; sleep 0.2; done; echo sent; exec sleep 60"};
  spec.env = CurrentEnviron();
  spec.ctx = ctx;
  spec.no_threads = true;
  spec.deadline = std::chrono::steady_clock::now() + 120s;
  auto p = Process::Start(std::move(spec));
  if (!p) {
    std::fprintf(stderr, "start: %s\n", p.error().message().c_str());
    _exit(12);
  }
  return std::move(*p);
}

// The body of the next test's child: the request `sig` comes while
// this thread waits for the child that sent it, through ReadOutputs or
// through Wait alone.
[[noreturn]] void waitForASender(int sig, bool read_outputs) {
  auto made = base::WithCancel(base::Context::Background());
  static std::thread::id on;
  WatchInterrupts(
      [cancel = made.cancel] {
        on = std::this_thread::get_id();
        cancel();
      },
      60s);
  // No thread but this one waits for requests.
  if (threadCount() != 1) _exit(12);
  auto p = startSender(made.ctx, sig == SIGINT ? "INT" : "TERM");
  if (read_outputs) p->ReadOutputs([](int, std::string_view) {});
  auto st = p->Wait();
  if (st || p->exit_info().signal != SIGKILL) _exit(10);
  if (on != std::this_thread::get_id()) _exit(11);
  std::fprintf(stderr, "killed by the cancel made on the waiting thread\n");
  _exit(0);
}

// Without a watcher thread, the waits of Process take the request: the
// cancellation it makes, on the waiting thread, kills the child they wait
// for.
TEST_F(Interrupts, TheWaitsOfAProcessTakeTheRequestWithoutAThread) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool read_outputs : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "signal " << sig << (read_outputs ? ", ReadOutputs" : ", Wait"));
      EXPECT_EXIT(waitForASender(sig, read_outputs), ::testing::ExitedWithCode(0),
                  "killed by the cancel made on the waiting thread");
    }
  }
}

// The second request, or the grace, ends the process when the first is
// taken by a wait as well.
TEST_F(Interrupts, AfterAWaitTookTheFirstRequestTheSecondOrTheGraceEndsTheProcess) {
  EXPECT_EXIT(
      {
        WatchInterrupts([] { std::fprintf(stderr, "asked once\n"); }, 60s);
        auto p = startSender(base::Context::Background(), "INT INT");
        p->ReadOutputs([](int, std::string_view) {});
        _exit(11);
      },
      ::testing::KilledBySignal(SIGINT), "asked once");
  EXPECT_EXIT(
      {
        WatchInterrupts([] { std::fprintf(stderr, "asked once\n"); }, 100ms);
        auto p = startSender(base::Context::Background(), "TERM");
        (void)p->Wait();
        _exit(11);
      },
      ::testing::KilledBySignal(SIGTERM), "asked once");
}

}  // namespace
}  // namespace platform
