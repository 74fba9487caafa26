// The end of a child process, waited for by a thread that another thread
// can stop: so that whoever starts a thread to learn of a child's end can
// also end that thread and join it, and none has to be let go. (The
// children nobody waits for go to CollectWhenExited, process.h, which this
// file implements.)
#pragma once

#include <sys/types.h>

#include <atomic>

namespace platform {

// A wait for the end of one child of this process whose exit status
// nobody else collects (one started by StartDetached with collect off).
// The child is watched through a pidfd, which poll takes beside an
// eventfd that Cancel writes; where the system gives neither, the child
// and the cancel are looked at every 50 ms instead.
class ExitWait {
 public:
  explicit ExitWait(pid_t pid);
  ~ExitWait();
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;

  // Blocks until the child has ended, then collects it: true. Until Cancel
  // instead: false, and the child is left as it is, still this process's
  // to collect. A child that another wait has collected counts as ended.
  // One thread waits at a time.
  bool Wait();
  // Ends the Wait under way at once, and makes every later one return
  // false at once; from any thread, any number of times.
  void Cancel();

 private:
  const pid_t pid_;
  int pidfd_ = -1;
  int cancelfd_ = -1;
  std::atomic<bool> cancelled_{false};
};

}  // namespace platform
