#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

base::Result<RunDir> RunDir::Make(const std::string& parent) {
  for (int attempt = 0;; attempt++) {
    auto made = base::MakeTempDir(parent, kRunDirPrefix);
    if (!made) return base::Fail(made.error());
    int fd = openRunDir(*made);
    if (fd < 0) {
      int e = errno;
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
  (void)base::RemoveAll(path_);
  if (fd_ >= 0) ::close(fd_);
}

void removeStaleRunDirs(const std::string& parent) {
  base::RemoveUnheld(parent, kRunDirPrefix, base::HeldKind::kFolders);
}

}  // namespace qel
