// Gives the heap's free memory back to the system once a load is over.
//
// The HTTP server tells of every connection that ends and how many stay
// open. A load is a time when more than kRestConnections were open (a
// browser keeps a few kept-alive connections to the console, its
// heartbeat one of them). Once the count is back at that level, the heap
// is trimmed after the settle time, when the load's connection threads
// have gone and their caches are back in the heap, whether the clients
// closed their connections at once or the idle time-out closed them; and
// again after a quiet spell with no connection ending, for what the
// stragglers held (the server's stream writers among them, which end
// within their linger, shorter than the spell). Until the next load nothing more is trimmed, so a
// console in ordinary use never trims.
//
// The waits are one-shot timers of the console's task group (Close ends a
// pending one without it trimming); the trim runs on the timer's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/task_group.h"
#include "qelconsole/core/sync_debounce.h"

namespace qelconsole {

class memoryTrim {
 public:
  // Connections a console at rest may hold.
  static constexpr size_t kRestConnections = 8;

  struct timings {
    std::chrono::milliseconds settle{1000};
    std::chrono::milliseconds quiet{10000};
  };

  // The timers are tasks of `group`; `trim` gives the memory back
  // (platform::ReturnFreeMemory when empty).
  memoryTrim(std::shared_ptr<base::TaskGroup> group, timings t, std::function<void()> trim = {});
  ~memoryTrim() { close(); }
  memoryTrim(const memoryTrim&) = delete;
  memoryTrim& operator=(const memoryTrim&) = delete;

  // A connection has ended and `open` are still open. Never blocks on a
  // trim; may be called from any thread, also after close.
  void connectionEnded(size_t open);
  // Ends a pending wait (nothing is trimmed then) and waits for a trim
  // under way; later ends do nothing.
  void close();

  // How many trims have run.
  int64_t trims() const;
  // A trim waits for its time.
  bool waiting() const;

 private:
  enum class phase { kRest, kLoad, kSettling, kQuiet };
  // Arms the timer for `p` after `d`; mu_ held.
  void armLocked(phase p, std::chrono::milliseconds d);
  void fired(uint64_t gen);

  std::shared_ptr<base::TaskGroup> group_;  // outlives the timer
  timings t_;
  std::function<void()> trim_;
  mutable std::mutex mu_;
  phase phase_ = phase::kRest;  // guarded by mu_
  uint64_t gen_ = 0;            // guarded by mu_: of the timer armed last
  int64_t trims_ = 0;           // guarded by mu_
  syncDebouncer timer_;
};

}  // namespace qelconsole
