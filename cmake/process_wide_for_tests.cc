// The process-wide settings that every executable makes at its start and
// the libraries assume (platform/process_wide.h; orvel makes them in
// src/cmd/qel/startup.cc), made for each test executable before main:
// linked into each of them by cmake/orvel.cmake.
#include "platform/process_wide.h"

namespace {

const bool settled = (platform::SettleProcessWide(), true);

}  // namespace
