// The waits of this library that take the process's interrupt requests
// (interrupt.h) while they wait.
#pragma once

#include <poll.h>

namespace platform {

// poll(2) of `fds` (at most 7) that, once WatchInterrupts was called, also
// takes an interrupt request that comes meanwhile and acts on it as
// WatchInterrupts says (cancelling what the request cancels, on this
// thread). A wait that only such a request ended returns -1 with errno
// EINTR, as a signal would end it, so that the caller looks again at what
// it waits for; otherwise the result and revents are poll's.
int pollTakingInterrupts(pollfd* fds, nfds_t n, int timeout_ms);

}  // namespace platform
