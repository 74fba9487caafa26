/*
 * Lifts the soft open-file limit to the hard one, then reports the limit in force.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#include <mutex>

namespace platform {

size_t RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  });
  // Read afresh, so that a failed raise still reports the real limit.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace platform
