#include "base/task_group.h"

#include <utility>

namespace base {

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(ContextWithCancel child) : ctx_(std::move(child.ctx)), cancel_(std::move(child.cancel)) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
}

bool TaskGroup::Spawn(Task task) {
  // The threads of tasks that have returned, joined outside the lock.
  std::list<entry> finished;
  struct joinAll {
    std::list<entry>& l;
    ~joinAll() {
      for (auto& e : l) e.thread.join();
    }
  } join{finished};
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return false;
  reapLocked(finished);
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  running_++;
  try {
    it->thread = std::thread([this, it, task = std::move(task)]() mutable {
      try {
        task(ctx_);
      } catch (...) {
        // A task's own failure is its own to report; the group only
        // counts it as ended.
      }
      // What the task captured goes before it counts as done.
      task = nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      it->done = true;
      running_--;
      idle_.notify_all();
    });
  } catch (...) {
    tasks_.erase(it);
    running_--;
    throw;
  }
  return true;
}

void TaskGroup::reapLocked(std::list<entry>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cancel_();
}

void TaskGroup::Join() {
  std::list<entry> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    all.swap(tasks_);
  }
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, d, [&] { return running_ == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace base
