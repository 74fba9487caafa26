#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<FileLock> FileLock::Acquire(std::mutex* mu, const std::string& path, Open open) {
  FileLock lock;
  if (mu) {
    mu->lock();
    lock.mu_ = mu;
  }
  // flock does not care how the file was opened: a read-only descriptor
  // takes the same exclusive lock.
  int flags = open == Open::kCreate ? O_RDWR | O_CREAT : O_RDONLY;
  lock.fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) return Fail(PathError("open", path, errno));
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(PathError("flock", path, errno));
  }
  return lock;
}

FileLock FileLock::ProcessOnly(std::mutex& mu) {
  FileLock lock;
  mu.lock();
  lock.mu_ = &mu;
  return lock;
}

void FileLock::Touch() const {
  if (fd_ >= 0) (void)::futimens(fd_, nullptr);
}

bool FileLock::StillAt(const std::string& path) const {
  struct stat held {
  }, now{};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::lstat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

FileLock::FileLock(FileLock&& other) noexcept : mu_(other.mu_), fd_(other.fd_) {
  other.mu_ = nullptr;
  other.fd_ = -1;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
  if (mu_) mu_->unlock();
}

}  // namespace base
