// Interrupt and termination requests to the whole process: Ctrl-C at the
// terminal and a polite stop from the system or a supervisor (SIGINT and
// SIGTERM on Linux).
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// From now on the process's interrupt and termination requests no longer
// end it: the first one calls `on_interrupt` once, which is expected to
// cancel whatever runs so that it cleans up and returns. No work ever runs
// in a signal handler: the signals are blocked in every thread and wait in
// a queue of their own, from which the waits of Process take them while
// they wait (a run's loop over its agent's output, a reap), as does the
// watcher thread of WatchInterruptsOnThread; `on_interrupt` runs on
// whichever thread took the request. No thread is started here, so a
// command whose waits are all those costs none.
//
// Call it once, first thing in main, before any other thread exists, so
// that every later thread inherits the blocked signals. Child processes
// started through Process get the default mask and dispositions back.
//
// A second request, or the first one still unfinished after `grace` (a
// command blocked where cancellation does not reach, such as a read of the
// terminal), ends the process at once, as the signal does by default.
void WatchInterrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace);

// Starts, once, a thread that takes every request as it comes: for a
// command that waits anywhere else too (a request to a store, a server, a
// prompt, a lock). Does nothing before WatchInterrupts, and nothing more
// when called again.
void WatchInterruptsOnThread();

}  // namespace platform
