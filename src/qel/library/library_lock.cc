#include <atomic>
#include <mutex>

#include "base/files.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

namespace {

// Threads of this process queue here; other processes on the lock file.
std::mutex& processLock() {
  static std::mutex mu;
  return mu;
}

std::atomic<uint64_t> generation{0};

}  // namespace

uint64_t libraryGeneration() { return generation.load(std::memory_order_acquire); }

libraryLock::~libraryLock() {
  if (!held_) return;
  // Other processes' kept lists notice the touch; this process's, the
  // generation.
  lock_.Touch();
  generation.fetch_add(1, std::memory_order_acq_rel);
}

base::Result<libraryLock> libraryLock::Acquire(bool create) {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  if (create) {
    if (auto s = base::MkdirAll(*root, 0700); !s) return base::Fail(base::Wrap(s.error(), "qel: create install dir"));
  }
  // Nothing installed yet: nothing to share with another process.
  if (!base::IsDir(*root)) return libraryLock(base::FileLock::ProcessOnly(processLock()));
  auto lock = base::FileLock::Acquire(&processLock(), base::JoinPath(*root, ".lock"));
  if (!lock) return base::Fail(base::Wrap(lock.error(), "qel: lock agents dir"));
  // No change is under way now: whatever a killed one left is cleared.
  sweepLibrary(*root);
  return libraryLock(std::move(*lock));
}

}  // namespace qel
