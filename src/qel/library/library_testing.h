// What the library's tests share.
#pragma once

#include <chrono>
#include <thread>

#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

// Waits (bounded) until ListInstalled answers from what it read before: a
// list read within the file system's clock tick of a change is not kept.
inline bool listIsKept() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)ListInstalledShared();
    uint64_t reads = installedListReads();
    (void)ListInstalledShared();
    if (installedListReads() == reads) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qel
