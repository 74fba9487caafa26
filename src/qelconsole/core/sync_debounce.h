// The debounced credential sync: one cancellable one-shot timer. Each arm
// replaces the pending timer, so a burst of vault changes gives one sync
// after the last of them.
//
// The timer runs on one thread of its own, started by the first arm and
// joined by close, so a pending or running sync never outlives its owner.
// The fire function runs on that thread without the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qelconsole {

class syncDebouncer {
 public:
  using Clock = std::chrono::steady_clock;

  syncDebouncer() = default;
  ~syncDebouncer() { close(); }
  syncDebouncer(const syncDebouncer&) = delete;
  syncDebouncer& operator=(const syncDebouncer&) = delete;

  // Stops the pending timer (its function does not run unless it has
  // already started) and arms a new one that calls `fire` after `delay`.
  // Does nothing once closed.
  void arm(std::chrono::milliseconds delay, std::function<void()> fire);
  // Stops the pending timer; true when one was pending.
  bool stop();
  // Stops the pending timer and joins the timer's thread, waiting for a
  // function already running to return. Later arms do nothing.
  void close();

  // A timer is armed and has not fired.
  bool pending() const;
  // How many times a timer fired (its function returned).
  int64_t fired() const;
  // Blocks until no timer is pending and none is running, or `limit`
  // passes; true when idle.
  bool waitIdle(std::chrono::milliseconds limit) const;

 private:
  void loop();

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Clock::time_point> due;  // the pending timer's deadline
  std::function<void()> fn;              // what it runs
  bool running = false;                  // a function is running
  bool closed = false;
  int64_t fireCount = 0;
  std::thread worker;
};

}  // namespace qelconsole
