#include "qelconsole/core/sync_debounce.h"

namespace qelconsole {

void syncDebouncer::arm(std::chrono::milliseconds delay, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return;
  due = Clock::now() + delay;
  fn = std::move(fire);
  if (!worker.joinable()) worker = std::thread([this] { loop(); });
  cv.notify_all();
}

bool syncDebouncer::stop() {
  std::lock_guard<std::mutex> lock(mu);
  bool was = due.has_value();
  due.reset();
  fn = nullptr;
  cv.notify_all();
  return was;
}

void syncDebouncer::close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    due.reset();
    fn = nullptr;
    cv.notify_all();
  }
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

bool syncDebouncer::pending() const {
  std::lock_guard<std::mutex> lock(mu);
  return due.has_value();
}

int64_t syncDebouncer::fired() const {
  std::lock_guard<std::mutex> lock(mu);
  return fireCount;
}

bool syncDebouncer::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, limit, [this] { return !due && !running; });
}

void syncDebouncer::loop() {
  std::unique_lock<std::mutex> lock(mu);
  while (!closed) {
    if (!due) {
      cv.wait(lock);
      continue;
    }
    if (Clock::now() < *due) {
      cv.wait_until(lock, *due);
      continue;
    }
    std::function<void()> f = std::move(fn);
    fn = nullptr;
    due.reset();
    running = true;
    lock.unlock();
    if (f) f();
    lock.lock();
    running = false;
    fireCount++;
    cv.notify_all();
  }
}

}  // namespace qelconsole
