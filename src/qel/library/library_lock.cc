#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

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

// Writes or clears the mark of a change under way: the lock file's size,
// which every snapshot's stamp of the lock file holds. Best effort, as the
// touch is; the file is the lock's own, never reached through a link.
void markLockFile(const std::string& path, bool underWay) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ftruncate(fd, underWay ? 1 : 0);
  ::close(fd);
}

}  // namespace

uint64_t libraryGeneration() { return generation.load(std::memory_order_acquire); }

libraryLock::~libraryLock() {
  if (!held_) return;
  // Other processes' snapshots notice the mark cleared and the touch; this
  // process's, the generation too.
  if (!lockPath_.empty()) markLockFile(lockPath_, false);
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
  if (!base::IsDir(*root)) return libraryLock(base::FileLock::ProcessOnly(processLock()), "");
  std::string path = base::JoinPath(*root, ".lock");
  auto lock = base::FileLock::Acquire(&processLock(), path);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "qel: lock agents dir"));
  // Marked before anything changes; the sweep's changes are changes too.
  markLockFile(path, true);
  libraryLock held(std::move(*lock), path);
  // No change is under way now: whatever a killed one left is cleared.
  sweepLibrary(*root);
  return held;
}

}  // namespace qel
