/*
 * Checks how contexts end: by cancel, by deadline or through their parent, and that the first
 * reason stays. Each test builds its own contexts, but the ones with deadlines share the
 * process-wide timer thread. Cancelling runs the callbacks on the calling thread, so those results
 * are checked at once, while deadlines fire on the timer thread and are waited for with a bound.
 * The last tests cover the release of ended children and races between creating and cancelling.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Generous bound for "soon" on a loaded machine; the deadlines are 50ms.
constexpr auto kSoon = 2s;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Background has no state to wait on, so this sleeps the whole 10ms and reports that nothing
  // ended.
  EXPECT_FALSE(bg.WaitFor(10ms));
  bool ran = false;
  bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelFlowsFromParentToChildrenOnly) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithCancel(child.ctx);
  auto sibling = WithCancel(parent.ctx);

  // A child's cancel reaches its own subtree, never its parent or siblings.
  child.cancel();
  // No wait is needed: cancel ends the descendants through nested callbacks before it returns.
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Err().Is(ErrCanceled));
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());

  parent.cancel();
  EXPECT_TRUE(sibling.ctx.Done());
  EXPECT_TRUE(sibling.ctx.Err().Is(ErrCanceled));
  EXPECT_FALSE(sibling.ctx.DeadlinePassed());
  EXPECT_EQ(parent.ctx.Err().message(), "context canceled");

  // Cancel is idempotent and the first reason stays.
  parent.cancel();
  child.cancel();
  EXPECT_TRUE(parent.ctx.Err().Is(ErrCanceled));

  // A child of an ended context starts ended.
  auto late = WithCancel(parent.ctx);
  // Registering on an ended parent runs the callback at once, so the child takes over the parent's
  // reason while it is being made.
  EXPECT_TRUE(late.ctx.Done());
  EXPECT_TRUE(late.ctx.Err().Is(ErrCanceled));
  auto late_timeout = WithTimeout(parent.ctx, 1h);
  // The reason is the parent's, and the one-hour deadline is never handed to the timer.
  EXPECT_TRUE(late_timeout.ctx.Err().Is(ErrCanceled));
}

TEST(Context, DeadlineEndsTheContextAndItsChildren) {
  auto start = Clock::now();
  auto ctx = WithTimeout(Context::Background(), 50ms);
  auto child = WithCancel(ctx.ctx);
  ASSERT_TRUE(ctx.ctx.Deadline());
  EXPECT_FALSE(ctx.ctx.Done());
  EXPECT_FALSE(ctx.ctx.Err());

  ASSERT_TRUE(ctx.ctx.WaitFor(kSoon));
  auto took = Clock::now() - start;
  // Shows that the deadline did not fire early; 45ms leaves a little slack below the 50ms.
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, kSoon);
  EXPECT_TRUE(ctx.ctx.Err().Is(ErrDeadline));
  EXPECT_EQ(ctx.ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.ctx.DeadlinePassed());

  // The timer thread wakes the parent's waiters before it runs the callbacks that end the
  // children, so the child may still be running for a moment here.
  ASSERT_TRUE(child.ctx.WaitFor(kSoon));
  EXPECT_TRUE(child.ctx.DeadlinePassed()) << "a child ended by its parent's deadline reports the deadline";

  // Cancelling afterwards does not change the reason.
  ctx.cancel();
  EXPECT_TRUE(ctx.ctx.DeadlinePassed());
}

TEST(Context, CancelBeforeTheDeadlineStaysCancelled) {
  auto ctx = WithTimeout(Context::Background(), 50ms);
  ctx.cancel();
  EXPECT_TRUE(ctx.ctx.Err().Is(ErrCanceled));
  // Cancelling leaves the entry in the timer's queue. Sleeping past the 50ms lets it come due, and
  // it must then find the context already ended and keep the first reason.
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(ctx.ctx.Err().Is(ErrCanceled));
  EXPECT_FALSE(ctx.ctx.DeadlinePassed());
}

TEST(Context, ExpiredTimeoutIsDoneAtOnce) {
  // Both deadlines have been reached when the context is made, so it is ended on this thread
  // without the timer.
  for (auto d : {Clock::duration(0), Clock::duration(-1s)}) {
    auto ctx = WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx.ctx.Done());
    EXPECT_TRUE(ctx.ctx.DeadlinePassed());
  }
}

TEST(Context, ChildDeadlineIsCappedByTheParent) {
  auto parent = WithTimeout(Context::Background(), 50ms);
  auto child = WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.Deadline());
  // The earlier of the two deadlines is copied as it is, so exact equality holds.
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
  ASSERT_TRUE(child.ctx.WaitFor(kSoon)) << "the child must end by the parent's deadline";
  EXPECT_TRUE(child.ctx.DeadlinePassed());

  // A shorter child deadline is kept and ends the child alone.
  auto longer = WithTimeout(Context::Background(), 1h);
  auto shorter = WithTimeout(longer.ctx, 50ms);
  EXPECT_LT(*shorter.ctx.Deadline(), *longer.ctx.Deadline());
  ASSERT_TRUE(shorter.ctx.WaitFor(kSoon));
  EXPECT_TRUE(shorter.ctx.DeadlinePassed());
  // A child that ends only removes its registration from the parent.
  EXPECT_FALSE(longer.ctx.Done());
  longer.cancel();
}

TEST(Context, AnEarlierDeadlineFiresWhileALaterOneIsPending) {
  // The timer is already waiting for a far deadline when a near one arrives.
  auto far = WithTimeout(Context::Background(), 10min);
  // Gives the timer thread time to start waiting for the ten-minute deadline, so that the next
  // ones have to wake it.
  std::this_thread::sleep_for(10ms);
  auto start = Clock::now();
  // Added out of order, 150ms, 50ms, 100ms, so the queue has to sort them by time.
  auto c3 = WithTimeout(Context::Background(), 150ms);
  auto c1 = WithTimeout(Context::Background(), 50ms);
  auto c2 = WithTimeout(Context::Background(), 100ms);
  ASSERT_TRUE(c1.ctx.WaitFor(kSoon));
  ASSERT_TRUE(c2.ctx.WaitFor(kSoon));
  ASSERT_TRUE(c3.ctx.WaitFor(kSoon));
  // Each wait above may take up to kSoon, so the total is bounded separately.
  EXPECT_LT(Clock::now() - start, kSoon);
  EXPECT_FALSE(far.ctx.Done());
  far.cancel();
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto parent = WithCancel(Context::Background());
  auto ctx = WithCancel(parent.ctx);
  std::atomic<int> runs{0}, removed_runs{0}, parent_runs{0};
  ctx.ctx.OnDone([&] { runs++; });
  auto id = ctx.ctx.OnDone([&] { removed_runs++; });
  EXPECT_NE(id, 0u);
  // Has to happen before the context ends, because ending takes all the callbacks out of the map.
  ctx.ctx.RemoveOnDone(id);
  parent.ctx.OnDone([&] { parent_runs++; });

  ctx.cancel();
  ctx.cancel();
  // ctx has already dropped its registration here, so this runs only the parent's own callback.
  parent.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  EXPECT_EQ(parent_runs, 1);

  // On an ended context the callback runs at once, on the caller's thread.
  std::thread::id where;
  // The id 0 says that nothing was registered, and RemoveOnDone ignores it.
  EXPECT_EQ(ctx.ctx.OnDone([&] { where = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(where, std::this_thread::get_id());
  ctx.ctx.RemoveOnDone(0);  // harmless
}

TEST(Context, OnDoneRunsWhenTheParentOrDeadlineEndsIt) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  std::promise<Error> seen;
  // Err takes the context's lock, so this would deadlock if callbacks ran with the lock held. The
  // captured copy keeps the state alive until ending drops the callback.
  child.ctx.OnDone([&, c = child.ctx] { seen.set_value(c.Err()); });
  parent.cancel();
  EXPECT_TRUE(seen.get_future().get().Is(ErrCanceled)) << "Err is set before callbacks run";

  auto timed = WithTimeout(Context::Background(), 50ms);
  std::promise<bool> fired;
  timed.ctx.OnDone([&, c = timed.ctx] { fired.set_value(c.DeadlinePassed()); });
  auto f = fired.get_future();
  // This callback runs on the timer thread, so the wait is bounded to make a lost deadline fail
  // the test rather than hang it.
  ASSERT_EQ(f.wait_for(kSoon), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = WithCancel(Context::Background());
  // The async policy is needed: a deferred task would not start until get, and wait_for would
  // report it as deferred.
  auto waiter = std::async(std::launch::async, [c = ctx.ctx] {
    c.Wait();
    return c.Err();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  ctx.cancel();
  ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
  EXPECT_TRUE(waiter.get().Is(ErrCanceled));
}

TEST(Context, ScopedCancelEndsTheContext) {
  Context kept = Context::Background();
  {
    auto c = WithTimeout(Context::Background(), 1h);
    // The copy shares the state, so the outcome can be read after the scope. Dropping c alone
    // would not end the context; the guard does.
    kept = c.ctx;
    ScopedCancel guard(c.cancel);
  }
  EXPECT_TRUE(kept.Err().Is(ErrCanceled));
}

TEST(Context, EndedChildrenReleaseTheirParentAndState) {
  auto parent = WithCancel(Context::Background());
  // state() returns a copy that is itself counted, but every reading includes that one extra, so
  // the counts compare fairly.
  long before = parent.ctx.state().use_count();
  std::weak_ptr<Context::State> child_state;
  {
    auto child = WithTimeout(parent.ctx, 1h);
    child_state = child.ctx.state();
    EXPECT_GT(parent.ctx.state().use_count(), before);
    child.cancel();
    EXPECT_EQ(parent.ctx.state().use_count(), before) << "a cancelled child keeps no hold on its parent";
  }
  // The one-hour entry is still in the timer's queue, but it holds only a weak reference.
  EXPECT_TRUE(child_state.expired()) << "neither the parent nor the timer keeps a child alive";
  parent.cancel();
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 20; round++) {
    auto parent = WithCancel(Context::Background());
    std::atomic<int> callbacks{0};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches only its own list, so no lock is
    // needed.
    std::vector<std::vector<ContextWithCancel>> kids(4);
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; i++) {
          auto c = i % 3 == 0 ? WithTimeout(parent.ctx, 1h) : WithCancel(parent.ctx);
          // The parent may end before or after this line. If the child has already ended, the
          // callback runs here at once, so it is counted either way.
          c.ctx.OnDone([&] { callbacks++; });
          if (i % 2) c.cancel();
          kids[t].push_back(std::move(c));
          made++;
        }
      });
    }
    // Rounds wait 0, 200, 400, 600 or 800 microseconds, so that the cancel lands at different
    // points of the creation loops.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    parent.cancel();
    for (auto& th : threads) th.join();
    for (auto& list : kids) {
      for (auto& c : list) {
        EXPECT_TRUE(c.ctx.Done());
        // The odd-numbered children were cancelled before and all have ended by now; another
        // cancel must not run a callback again.
        c.cancel();
      }
    }
    // With four threads making 100 children each, both counts should be 400.
    EXPECT_EQ(callbacks, made) << "every callback ran exactly once";
  }
}

}  // namespace
}  // namespace base
