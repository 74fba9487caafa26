#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/filelock.h"
#include "base/files.h"
#include "qel/run/run_dir_internal.h"
#include "qel/run/runner_internal.h"

namespace qel {

namespace {

int openRunDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the folder `path` held open as `fd`: its entries are read and
// removed through the descriptor (sub-folders through RemoveAll), then the
// folder itself; RemoveAll of the whole path does the same in a few more
// calls. Whatever resists goes to RemoveAll.
void removeHeld(const std::string& path, int fd) {
  alignas(8) char buf[16384];
  bool complete = true;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR || ::unlinkat(fd, e->d_name, 0) != 0) {
        (void)base::RemoveAll(base::JoinPath(path, name));
      }
    }
  }
  if (!complete || ::rmdir(path.c_str()) != 0) (void)base::RemoveAll(path);
}

}  // namespace

base::Result<RunDir> RunDir::Make(const std::string& parent) {
  for (int attempt = 0;; attempt++) {
    auto made = base::MakeTempDir(parent, kRunDirPrefix);
    if (!made) return base::Fail(made.error());
    int fd = openRunDir(*made);
    if (fd < 0) {
      int e = errno;
      // Taken by another run's sweep before it could be opened: a new one.
      if (e == ENOENT && attempt < 100) continue;
      (void)base::RemoveAll(*made);
      return base::Fail(base::PathError("open", *made, e));
    }
    auto held = base::HoldNew(fd, *made);
    if (!held) {
      ::close(fd);
      (void)base::RemoveAll(*made);
      return base::Fail(held.error());
    }
    if (*held) return RunDir(std::move(*made), fd);
    // Taken by another run's sweep in between: a new one.
    ::close(fd);
    if (attempt >= 100) return base::Fail(base::PathError("mkdir", *made, ENOENT));
  }
}

RunDir::RunDir(RunDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

RunDir::~RunDir() {
  if (path_.empty()) return;
  // Removed while still held, so that no sweep meets it half gone.
  if (fd_ >= 0) {
    removeHeld(path_, fd_);
    ::close(fd_);
  } else {
    (void)base::RemoveAll(path_);
  }
}

void removeStaleRunDirs(const std::string& parent) {
  base::RemoveUnheld(parent, kRunDirPrefix, base::HeldKind::kFolders, {.older_than = kStaleRunDirAge});
}

}  // namespace qel
