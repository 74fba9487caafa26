// What the library's tests share.
#pragma once

#include <chrono>
#include <thread>

#include "qel/library/library.h"
#include "qel/library/library_internal.h"
#include "qel/library/snapshot_internal.h"

namespace qel {

// Waits (bounded) until ListInstalled answers from what it read before: a
// snapshot taken within the file system's clock tick of a change does not
// answer.
inline bool listIsKept() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)ListInstalledShared();
    uint64_t takes = snapshotTakes();
    (void)ListInstalledShared();
    if (snapshotTakes() == takes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qel
