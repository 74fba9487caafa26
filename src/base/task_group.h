// A group of threads that belong to one owner: each task is a function of
// the group's context, started on a thread of its own; Cancel ends that
// context and Join waits for every task, so nothing a task holds outlives
// the owner that joins it.
//
// Join (and so the destructor) must never run on one of the group's own
// tasks: it would wait for the very task it runs on, for ever. Hence a
// task must never drop the last reference to what owns its group. A task
// that captures a std::shared_ptr to its owner lets it go when it
// returns, on its own thread; were that the last reference, the owner and
// its group would be destroyed there. The owner's own reference is
// therefore kept until after its group has been joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  using Task = std::function<void(const Context& ctx)>;

  // The tasks run under a child of `parent`: cancelling the parent ends
  // them as Cancel does.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels and joins.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new thread with the group's context. False, and the
  // task is not run, once the group has been cancelled; a thread that
  // cannot be started throws std::system_error, as std::thread does.
  bool Spawn(Task task);
  // Ends the group's context; later Spawns are refused. Returns at once.
  void Cancel();
  // Waits until every task has returned and joins their threads. Never
  // from one of the group's tasks (see above).
  void Join();
  // Waits at most `d` for every task to return; false when some still run.
  // Their threads are joined by Join or the destructor.
  bool WaitIdle(std::chrono::milliseconds d);
  // The tasks that have not returned yet.
  int Running() const;
  const Context& context() const { return ctx_; }

 private:
  explicit TaskGroup(ContextWithCancel child);
  struct entry {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of tasks that have returned; mu_ held.
  void reapLocked(std::list<entry>& out);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<entry> tasks_;
  int running_ = 0;
  bool cancelled_ = false;
};

}  // namespace base
