#include "platform/exit_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A child of this process that nobody collects: `seconds` of sleep.
pid_t sleeper(const char* seconds) {
  auto pid = StartDetached("/bin/sleep", {seconds}, {.collect = false});
  EXPECT_TRUE(pid) << pid.error().message();
  return pid ? *pid : -1;
}

// Whether `pid` names no process any more: collected (a zombie still
// answers kill).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ExitWait, CollectsTheChildAtItsEnd) {
  pid_t pid = sleeper("0.1");
  ASSERT_GT(pid, 0);
  ExitWait exited(pid);
  EXPECT_TRUE(exited.Wait());
  EXPECT_TRUE(gone(pid));
  // Ended already: at once, again.
  EXPECT_TRUE(exited.Wait());
  // One that another wait collected counts as ended.
  pid_t other = sleeper("0");
  ASSERT_GT(other, 0);
  ExitWait late(other);
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);
  EXPECT_TRUE(late.Wait());
}

TEST(ExitWait, CancelEndsTheWaitAndLeavesTheChild) {
  pid_t pid = sleeper("600");
  ASSERT_GT(pid, 0);
  ExitWait exited(pid);
  std::promise<bool> result;
  std::thread waiter([&] { result.set_value(exited.Wait()); });
  // Whether the cancel comes before the wait or during it, the wait ends.
  std::this_thread::sleep_for(20ms);
  exited.Cancel();
  auto got = result.get_future();
  const bool inTime = got.wait_for(10s) == std::future_status::ready;
  if (!inTime) ::kill(pid, SIGKILL);  // which ends the wait, and the test
  waiter.join();
  ASSERT_TRUE(inTime) << "the cancelled wait went on";
  EXPECT_FALSE(got.get());
  // Every later wait returns at once; the child runs on, still ours.
  EXPECT_FALSE(exited.Wait());
  EXPECT_FALSE(gone(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(CollectWhenExited, NoChildStaysAZombie) {
  pid_t quick = sleeper("0"), later = sleeper("0.2");
  ASSERT_GT(quick, 0);
  ASSERT_GT(later, 0);
  CollectWhenExited(quick);
  CollectWhenExited(later);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!(gone(quick) && gone(later)) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone(quick));
  EXPECT_TRUE(gone(later));
  // StartDetached's own collection is the same.
  auto pid = StartDetached("/bin/true", {});
  ASSERT_TRUE(pid);
  until = std::chrono::steady_clock::now() + 20s;
  while (!gone(*pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone(*pid));
}

}  // namespace
}  // namespace platform
