#include "base/context.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // empty while running
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Registration on the parent, removed when this context ends first.
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;
};

namespace {

void endState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::shared_ptr<Context::State> parent;
  uint64_t parent_cb = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    cbs.swap(s->callbacks);
    parent = std::move(s->parent);
    parent_cb = s->parent_cb;
  }
  s->cv.notify_all();
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->callbacks.erase(parent_cb);
  }
  for (auto& [id, fn] : cbs) fn();
}

// One thread fires every deadline in the process, from the first deadline
// set until the process exits, when it is stopped and joined.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Never deleted: a deadline set while the process exits still finds
    // it (and is not fired).
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      q_.push(Item{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  DeadlineTimer() : owner_(::getpid()), thread_([this] { loop(); }) {
    std::atexit([] { get().stop(); });
  }
  // At exit. Not in a child that a fork made of this process, which has
  // no such thread to join. A deadline's callbacks run outside the lock:
  // one that waits for something the exiting thread holds would hold the
  // exit, so the thread is given a second to return, else left to the
  // process's end.
  void stop() {
    if (owner_ != ::getpid() || thread_.get_id() == std::this_thread::get_id()) return;
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    bool ended = cv_.wait_for(lock, std::chrono::seconds(1), [this] { return ended_; });
    lock.unlock();
    if (ended) thread_.join();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto item = q_.top();
      q_.pop();
      lock.unlock();
      if (auto s = item.state.lock()) endState(s, ErrDeadline);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;  // guarded by mu_
  bool stopped_ = false;                                            // guarded by mu_
  bool ended_ = false;                                              // guarded by mu_: loop returned
  const pid_t owner_;                                               // the process the thread runs in
  std::thread thread_;
};

}  // namespace

struct ContextAccess {
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
  return static_cast<bool>(state_->err);
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

void CancelFunc::operator()() const {
  if (state_) endState(state_, ErrCanceled);
}

namespace {
ContextWithCancel makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  if (auto ps = parent.state()) {
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weak_parent = ps;
    auto id = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      endState(child, why);
    });
    std::lock_guard lock(s->mu);
    if (!s->err && id != 0) {
      s->parent = ps;
      s->parent_cb = id;
    }
  }
  bool ended;
  {
    // The parent's callback may already have ended the child on another thread.
    std::lock_guard lock(s->mu);
    ended = static_cast<bool>(s->err);
  }
  if (deadline && !ended) {
    if (Clock::now() >= *deadline) {
      endState(s, ErrDeadline);
    } else {
      DeadlineTimer::get().add(*deadline, s);
    }
  }
  return {ContextAccess::make(s), CancelFunc(s)};
}
}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout) {
  return makeChild(parent, Clock::now() + timeout);
}

}  // namespace base
