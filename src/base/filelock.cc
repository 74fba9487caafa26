#include "base/filelock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"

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

Result<bool> HoldNew(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(PathError("flock", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return st.st_nlink > 0;
}

void RemoveUnheld(const std::string& dir, std::string_view prefix, HeldKind kind) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (e->d_type != (kind == HeldKind::kFolders ? DT_DIR : DT_REG) && e->d_type != DT_UNKNOWN) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  const uid_t me = ::geteuid();
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    // Non-blocking, so that a pipe under the name cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    bool kind_ok = kind == HeldKind::kFolders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    bool ours = kind_ok && st.st_uid == me && st.st_nlink > 0;
    // Removed while held, so that a maker that opened it meanwhile sees
    // it gone once it holds it (HoldNew).
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)RemoveAll(path);
    ::close(fd);
  }
}

}  // namespace base
