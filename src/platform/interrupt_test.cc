#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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
        std::thread([] {
          ::kill(::getpid(), SIGINT);
          std::this_thread::sleep_for(30s);
        }).detach();
        if (!waitFor(called)) _exit(10);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
