// Interrupt and termination requests to the whole process: Ctrl-C at the
// terminal and a polite stop from the system or a supervisor (SIGINT and
// SIGTERM on Linux).
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// From now on the process's interrupt and termination requests no longer
// end it: the first one calls `on_interrupt` once, on a watcher thread of
// its own, which is expected to cancel whatever runs so that it cleans up
// and returns. No work ever runs in a signal handler: the signals are
// blocked in every thread and the watcher takes them with sigwait.
//
// Call it once, first thing in main, before any other thread exists, so
// that every later thread inherits the blocked signals. Child processes
// started through Process get the default mask and dispositions back.
//
// A second request, or the first one still unfinished after `grace` (a
// command blocked where cancellation does not reach, such as a read of the
// terminal), ends the process at once, as the signal does by default.
void WatchInterrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace);

}  // namespace platform
