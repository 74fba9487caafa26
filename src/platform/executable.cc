#include "platform/executable.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace platform {

namespace {

// What the system says the running executable's path is now.
base::Result<std::string> currentExecutablePath() {
  static constexpr const char* self = "/proc/self/exe";
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink(self, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::PathError("readlink", self, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks an executable whose file was removed while it runs.
      static constexpr std::string_view deleted = " (deleted)";
      if (base::HasSuffix(path, deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  static const base::Result<std::string> at_start = currentExecutablePath();
  return at_start;
}

namespace {

base::Error stepError(std::string_view op, const std::string& from, const std::string& to, int errnum) {
  return base::Errorf("{} {} {}: {}", op, from, to, base::ErrnoText(errnum));
}

// Where a hard link cannot be made but a copy can.
bool noLinksHere(int errnum) {
  return errnum == EPERM || errnum == EXDEV || errnum == EMLINK || errnum == EOPNOTSUPP || errnum == ENOSYS;
}

// Copies `from` to the new file `to` with its permission bits, flushed to
// disk; a failure removes what was written.
int copyExecutable(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return -1;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return -1;
  }
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) {
    (void)::unlink(to.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

// The folder's entries on disk, so that a power loss after the swap does
// not bring the old name back. Best effort.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, SwapFailure> SwapInExecutable(const std::string& staged, const std::string& exe,
                                                  const std::string& backup, const SwapSteps& steps) {
  auto link = steps.link ? steps.link : [](const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str());
  };
  auto rename = steps.rename ? steps.rename : [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
  };
  (void)::unlink(backup.c_str());  // a leftover of an earlier update; absence is fine
  if (link(exe, backup) != 0) {
    int e = errno;
    if (!noLinksHere(e)) return std::unexpected(SwapFailure{SwapFailure::kKeep, stepError("link", exe, backup, e), {}});
    if (copyExecutable(exe, backup) != 0)
      return std::unexpected(SwapFailure{SwapFailure::kKeep, stepError("copy", exe, backup, errno), {}});
  }
  if (rename(staged, exe) == 0) {
    syncFolder(base::DirName(exe));
    return {};
  }
  SwapFailure f{SwapFailure::kInstall, stepError("rename", staged, exe, errno), {}};
  // The executable is still the previous one; putting the kept copy back
  // over it leaves the folder as it was. A link to the same file stays
  // behind such a rename, and goes.
  if (rename(backup, exe) != 0) {
    f.rollback = stepError("rename", backup, exe, errno);
  } else {
    (void)::unlink(backup.c_str());
  }
  return std::unexpected(std::move(f));
}

void CleanupOldBinary(const std::string& exe_path) { (void)::unlink((exe_path + ".old").c_str()); }

void CleanupOldBinary() {
  if (auto exe = ExecutablePath()) CleanupOldBinary(*exe);
}

}  // namespace platform
