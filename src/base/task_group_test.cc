/*
 * Starts real threads through TaskGroup and checks that Join waits for them and that Cancel, a
 * cancelled parent and the destructor end them. Tasks report through atomics, which the tests read
 * once the tasks have ended.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace base {
namespace {

TEST(TaskGroupTest, JoinWaitsForEveryTaskAndWhatItHolds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; i++) {
      ASSERT_TRUE(g.Spawn([held, &ran](const Context&) { ran++; }));
    }
    // Drops the test's own reference, so that only the tasks' copies keep the int alive; otherwise
    // watch could not expire.
    held.reset();
    g.Join();
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(g.Running(), 0);
    // Each task's captures are gone once it is joined.
    EXPECT_TRUE(watch.expired());
  }
}

TEST(TaskGroupTest, CancelEndsTheTasksContextAndRefusesNewTasks) {
  TaskGroup g;
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
    // Bounded: the test fails rather than hangs if Cancel never arrives.
    sawCancel = ctx.WaitFor(std::chrono::seconds(30));
  }));
  EXPECT_FALSE(g.WaitIdle(std::chrono::milliseconds(20)));
  g.Cancel();
  g.Join();
  EXPECT_TRUE(sawCancel.load());
  EXPECT_FALSE(g.Spawn([](const Context&) { FAIL() << "ran after Cancel"; }));
}

TEST(TaskGroupTest, ParentCancelReachesTasksAndThrowingTasksStillCount) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  // The thread Spawn starts catches this and still lowers the running count; left uncaught, it
  // would terminate the process.
  ASSERT_TRUE(g.Spawn([](const Context&) { throw std::runtime_error("boom"); }));
  std::atomic<bool> ended{false};
  ASSERT_TRUE(g.Spawn([&](const Context& ctx) { ended = ctx.WaitFor(std::chrono::seconds(30)); }));
  cancel();
  EXPECT_TRUE(g.WaitIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  // Declared outside the block so that it outlives g, whose destructor joins the task that writes
  // to it.
  std::atomic<bool> ended{false};
  {
    TaskGroup g;
    ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
      ctx.WaitFor(std::chrono::seconds(30));
      ended = true;
    }));
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace base
