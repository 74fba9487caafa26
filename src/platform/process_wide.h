// The process-wide settings that the libraries assume and never make
// themselves: each executable makes them once at its start, before it
// starts a thread or a child (orvel in src/cmd/qel/startup.cc; every test
// executable through cmake/process_wide_for_tests.cc).
#pragma once

#include <cstddef>

namespace platform {

// Makes the settings:
//   - SIGPIPE is ignored: a write into a pipe or socket whose reader has
//     gone fails with EPIPE instead of ending the process (the process
//     layer writes a child's input, the HTTP server its answers); every
//     child starts with it at its default again (process.h, launch.h);
//   - the limit of open files (descriptors) is raised to the most the
//     system allows this process (the HTTP server holds one for each
//     connection and sizes its connection limit by OpenFileLimit()).
void SettleProcessWide();

// This process's limit of open files in force, or 0 when it is unknown or
// unbounded.
size_t OpenFileLimit();

}  // namespace platform
