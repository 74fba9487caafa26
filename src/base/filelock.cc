#include "base/filelock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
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

Result<FileLock> FileLock::AcquireWithin(const Context& ctx, const std::string& path, Open open) {
  FileLock lock;
  int flags = open == Open::kCreate ? O_RDWR | O_CREAT : O_RDONLY;
  lock.fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) return Fail(PathError("open", path, errno));
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(PathError("flock", path, errno));
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return Fail(ctx.Err());
  }
  return lock;
}

Status FileLock::Share(const Context& ctx, const std::string& path) {
  if (fd_ < 0) return {};
  while (::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(PathError("flock", path, errno));
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return Fail(ctx.Err());
  }
  return {};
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

size_t RemoveUnheld(const std::string& dir, std::string_view prefix, HeldKind kind, UnheldLimits limits) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const int dfd = ::dirfd(d);
  // The names to look at: every one under the prefix while they fit,
  // beyond that a uniform sample of them (so that later calls reach the
  // rest, whatever the folder's order).
  std::vector<std::string> names;
  size_t seen = 0;
  std::minstd_rand pick(std::random_device{}());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (e->d_type != (kind == HeldKind::kFolders ? DT_DIR : DT_REG) && e->d_type != DT_UNKNOWN) continue;
    seen++;
    if (names.size() < limits.looked) {
      names.emplace_back(name);
    } else if (size_t at = std::uniform_int_distribution<size_t>(0, seen - 1)(pick); at < names.size()) {
      names[at] = std::string(name);
    }
  }
  const uid_t me = ::geteuid();
  auto isKind = [kind](const struct stat& st) {
    return kind == HeldKind::kFolders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  };
  // In no set order, so that calls stopped by the limit on opens reach
  // different ones.
  std::shuffle(names.begin(), names.end(), pick);
  size_t opened = 0;
  for (const auto& name : names) {
    if (opened == limits.opened) break;
    // Another account's entries are passed over without opening them.
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isKind(st) || st.st_uid != me ||
        !UnchangedFor(st.st_mtime, limits.older_than))
      continue;
    opened++;
    // Non-blocking, so that a pipe under the name cannot hold the open.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    bool ours = ::fstat(fd, &st) == 0 && isKind(st) && st.st_uid == me && st.st_nlink > 0;
    // Removed while held, so that a maker that opened it meanwhile sees
    // it gone once it holds it (HoldNew). Once held, it must still be the
    // entry under its name: another remover may have taken it between the
    // look and the lock, and a new one come under the name since.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
          ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino)
        (void)RemoveAll(JoinPath(dir, name));
    }
    ::close(fd);
  }
  ::closedir(d);
  return seen;
}

}  // namespace base
