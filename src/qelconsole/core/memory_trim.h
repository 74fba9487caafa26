// Gives the heap's free memory back to the system once a load is over:
// the one rule by which the console trims its heap.
//
// The HTTP server tells of every connection that ends and how many stay
// open, and of every event stream that ends and how many are still sent.
// A load is a time when an end told of more than kRestConnections open
// connections or kRestStreams open streams (a browser keeps a few
// kept-alive connections to the console, its heartbeat one of them, and
// a stream per open chat or run page). Once an end tells of its kind back
// at that level, the heap is trimmed after the settle time, when the
// load's threads have gone and their caches and the streams' buffers are
// back in the heap; and again after a quiet spell with no end, for what
// the stragglers held (the server's stream writers among them, which end
// within their linger, shorter than the spell). So 1000 streams read to
// their end are given back whether their clients close the connections
// at once or keep them until the idle time-out (whose end is a load of
// its own, trimmed in the same way). Until the next load nothing more is
// trimmed, so a console in ordinary use never trims.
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
  // Event streams a console at rest may send.
  static constexpr size_t kRestStreams = 8;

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
  // An event stream has ended and `open` are still sent; as
  // connectionEnded.
  void streamEnded(size_t open);
  // Ends a pending wait (nothing is trimmed then) and waits for a trim
  // under way; later ends do nothing.
  void close();

  // How many trims have run.
  int64_t trims() const;
  // A trim waits for its time.
  bool waiting() const;

 private:
  enum class phase { kRest, kLoad, kSettling, kQuiet };
  // An end that leaves `open` of a kind whose rest level is `rest`.
  void ended(size_t open, size_t rest);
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
