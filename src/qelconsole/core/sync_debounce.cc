#include "qelconsole/core/sync_debounce.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qelconsole {

struct syncDebouncer::state {
  std::mutex mu;
  std::condition_variable cv;
  bool due = false;          // a timer is armed and has not fired
  uint64_t generation = 0;   // of the timer armed last
  base::CancelFunc timer;    // ends the pending timer's wait
  std::function<void()> fn;  // what it runs
  bool running = false;      // a function is running
  std::thread::id runner;    // the thread it runs on
  bool closed = false;
  int64_t fireCount = 0;
  int tasks = 0;  // timer tasks that have not returned

  // Ends the pending timer's wait and forgets it and its function.
  void disarm() {
    timer();
    timer = base::CancelFunc();
    due = false;
    fn = nullptr;
  }
};

syncDebouncer::syncDebouncer(base::TaskGroup& group) : group_(group), s_(std::make_shared<state>()) {}

void syncDebouncer::arm(std::chrono::milliseconds delay, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return;
  s_->disarm();
  auto [wait, end] = base::WithCancel(group_.context());
  const uint64_t gen = ++s_->generation;
  // The task returns at once when its wait is ended: by the next arm, a
  // stop, close or the group's cancel. Holding the lock here keeps it from
  // looking before the timer is recorded.
  bool started = group_.Spawn([s = s_, wait, end, delay, gen](const base::Context&) {
    bool ended = wait.WaitFor(delay);
    end();  // its registration on the group's context goes with it
    std::unique_lock<std::mutex> lock(s->mu);
    // One function at a time: a timer that fires while the previous one
    // still runs waits for it (or for the next arm, a stop or close).
    if (!ended) s->cv.wait(lock, [&] { return !s->running || !s->due || s->generation != gen; });
    if (!ended && !s->closed && s->due && s->generation == gen) {
      std::function<void()> f = std::move(s->fn);
      s->fn = nullptr;
      s->due = false;
      s->timer = base::CancelFunc();
      s->running = true;
      s->runner = std::this_thread::get_id();
      lock.unlock();
      if (f) f();
      f = nullptr;
      lock.lock();
      s->running = false;
      s->runner = std::thread::id();
      s->fireCount++;
    }
    s->tasks--;
    s->cv.notify_all();
  });
  if (!started) return;  // the group is shutting down
  s_->tasks++;
  s_->due = true;
  s_->fn = std::move(fire);
  s_->timer = end;
  s_->cv.notify_all();
}

bool syncDebouncer::stop() {
  std::lock_guard<std::mutex> lock(s_->mu);
  bool was = s_->due;
  s_->disarm();
  s_->cv.notify_all();
  return was;
}

void syncDebouncer::close() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->closed = true;
  s_->disarm();
  s_->cv.notify_all();
  // A pending timer returns at once; a running function ends with the
  // context it was given (the console's, ended before this). Called from
  // that function itself, only the others are waited for.
  const int self = s_->running && s_->runner == std::this_thread::get_id() ? 1 : 0;
  s_->cv.wait(lock, [&] { return s_->tasks <= self; });
}

bool syncDebouncer::pending() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->due;
}

int64_t syncDebouncer::fired() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->fireCount;
}

bool syncDebouncer::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return !s_->due && !s_->running; });
}

}  // namespace qelconsole
