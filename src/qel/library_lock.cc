#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "qel/library.h"

namespace qel {

namespace {

// Threads of this process queue here; other processes on the lock file.
std::mutex& processLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<libraryLock> libraryLock::Acquire(bool create) {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  if (create) {
    if (auto s = base::MkdirAll(*root, 0700); !s)
      return base::Fail(base::Wrapf(s.error(), "qel: create install dir: {}", s.error()));
  }
  processLock().lock();
  libraryLock lock;
  lock.held_ = true;
  if (!base::IsDir(*root)) return lock;  // nothing installed yet: nothing to share with another process
  std::string path = base::JoinPath(*root, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto e = base::PathError("open", path, errno);
    return base::Fail(base::Wrapf(e, "qel: lock agents dir: {}", e));
  }
  lock.fd_ = fd;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto e = base::PathError("flock", path, errno);
    return base::Fail(base::Wrapf(e, "qel: lock agents dir: {}", e));
  }
  return lock;
}

libraryLock::libraryLock(libraryLock&& other) noexcept : fd_(other.fd_), held_(other.held_) {
  other.fd_ = -1;
  other.held_ = false;
}

libraryLock::~libraryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the file lock
  if (held_) processLock().unlock();
}

}  // namespace qel
