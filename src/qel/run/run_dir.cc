#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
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
    // Blocks only while a sweep that found the folder before this lock
    // removes it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      (void)base::RemoveAll(*made);
      return base::Fail(base::PathError("flock", *made, e));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      RunDir dir(std::move(*made), fd);
      removeStaleRunDirs(parent);
      return dir;
    }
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
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> candidates;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!base::HasPrefix(name, kRunDirPrefix)) continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    candidates.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : candidates) {
    std::string path = base::JoinPath(parent, name);
    int fd = openRunDir(path);
    if (fd < 0) continue;
    struct stat st;
    // A run holds its folder for as long as it lasts; a folder nobody
    // holds is a leftover of a run that was killed.
    if (::fstat(fd, &st) == 0 && st.st_uid == me && st.st_nlink > 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)base::RemoveAll(path);
    }
    ::close(fd);
  }
}

}  // namespace qel
