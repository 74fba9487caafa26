/*
 * Changes settings that the kernel holds for the process, and reads one back.
 */
#include "platform/process_wide.h"

#include <signal.h>
#include <sys/resource.h>

namespace platform {

void SettleProcessWide() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // Raising the soft limit as far as the hard one needs no privilege.
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

size_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace platform
