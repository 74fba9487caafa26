// The debounced credential sync: one cancellable one-shot timer. Each arm
// replaces the pending timer, so a burst of vault changes gives one sync
// after the last of them.
//
// Each timer is a task of its owner's task group, waiting on a context of
// its own: arm and stop end the pending one, and so does the group's
// cancel, so a pending timer never holds up its owner's shutdown. The fire
// function runs on the timer's task without the lock held, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/task_group.h"

namespace qelconsole {

class syncDebouncer {
 public:
  using Clock = std::chrono::steady_clock;

  // The timers are tasks of `group`, which outlives the debouncer.
  explicit syncDebouncer(base::TaskGroup& group);
  ~syncDebouncer() { close(); }
  syncDebouncer(const syncDebouncer&) = delete;
  syncDebouncer& operator=(const syncDebouncer&) = delete;

  // Stops the pending timer (its function does not run unless it has
  // already started) and arms a new one that calls `fire` after `delay`.
  // Does nothing once closed or once the group has been cancelled.
  void arm(std::chrono::milliseconds delay, std::function<void()> fire);
  // Stops the pending timer; true when one was pending.
  bool stop();
  // Stops the pending timer and waits until every timer task has returned,
  // a function already running included. Later arms do nothing.
  void close();

  // A timer is armed and has not fired.
  bool pending() const;
  // How many times a timer fired (its function returned).
  int64_t fired() const;
  // Blocks until no timer is pending and none is running, or `limit`
  // passes; true when idle.
  bool waitIdle(std::chrono::milliseconds limit) const;

 private:
  struct state;
  base::TaskGroup& group_;
  // Shared with the timer tasks, so that what they touch last outlives a
  // close that could not wait for them.
  std::shared_ptr<state> s_;
};

}  // namespace qelconsole
