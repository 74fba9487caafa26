// Per-process resource limits.
#pragma once

#include <cstddef>

namespace platform {

// Raises this process's limit of open files (descriptors, on Windows
// nothing to raise) to the most the system allows it, once; later calls
// only report. Returns the limit now in force, or 0 when it is unknown or
// unbounded.
size_t RaiseOpenFileLimit();

}  // namespace platform
