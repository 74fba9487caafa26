#include "qelconsole/core/memory_trim.h"

#include <utility>

#include "platform/memory.h"

namespace qelconsole {

memoryTrim::memoryTrim(std::shared_ptr<base::TaskGroup> group, timings t, std::function<void()> trim)
    : group_(std::move(group)),
      t_(t),
      trim_(trim ? std::move(trim) : std::function<void()>(platform::ReturnFreeMemory)),
      timer_(*group_) {}

void memoryTrim::connectionEnded(size_t open) { ended(open, kRestConnections); }

void memoryTrim::streamEnded(size_t open) { ended(open, kRestStreams); }

void memoryTrim::ended(size_t open, size_t rest) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open > rest) {
    // A load (again): its end arms the timer anew.
    if (phase_ == phase::kSettling || phase_ == phase::kQuiet) {
      (void)timer_.stop();
      gen_++;
    }
    phase_ = phase::kLoad;
    return;
  }
  switch (phase_) {
    case phase::kRest:
      return;
    case phase::kLoad:
    case phase::kSettling:
      // The last ends of a load come close together: the settle time
      // runs from the last of them.
      armLocked(phase::kSettling, t_.settle);
      return;
    case phase::kQuiet:
      armLocked(phase::kQuiet, t_.quiet);
      return;
  }
}

void memoryTrim::armLocked(phase p, std::chrono::milliseconds d) {
  phase_ = p;
  const uint64_t gen = ++gen_;
  timer_.arm(d, [this, gen] { fired(gen); });
}

void memoryTrim::fired(uint64_t gen) {
  phase was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen != gen_) return;
    was = phase_;
  }
  trim_();
  std::lock_guard<std::mutex> lock(mu_);
  trims_++;
  // A load that began during the trim has its own end to wait for.
  if (gen != gen_) return;
  if (was == phase::kSettling) {
    armLocked(phase::kQuiet, t_.quiet);
  } else {
    phase_ = phase::kRest;
  }
}

void memoryTrim::close() { timer_.close(); }

int64_t memoryTrim::trims() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trims_;
}

bool memoryTrim::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_ == phase::kSettling || phase_ == phase::kQuiet;
}

}  // namespace qelconsole
