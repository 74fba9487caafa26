// The list of opened Studio folders and the helpers around the studio root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_internal.h"

namespace qel {

using base::Fail;
using base::Wrap;

namespace {

// The opened-folders list: one path per opened folder, so thousands fit.
constexpr int64_t kMaxIndexBytes = 1 << 20;

struct dirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};

// Threads of this process queue here; other processes on the lock file.
std::mutex& indexMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<std::vector<studioDirEntry>> readStudioDir(const std::string& dir) {
  std::unique_ptr<DIR, dirCloser> d(::opendir(dir.c_str()));
  if (!d) return Fail(base::PathError("open", dir, errno));
  std::vector<studioDirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(base::PathError("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      return Fail(base::PathError("lstat", base::JoinPath(dir, name), errno));
    }
    out.push_back({std::move(name), st.st_mode});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

base::Status ensureStudioRoot(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", root, ENOTDIR));
  }
  if (auto s = base::MkdirAll(base::DirName(root), 0700); !s) return s;
  if (::mkdir(root.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && base::IsDir(root)) return {};  // made by someone else meanwhile
    return Fail(base::PathError("mkdir", root, err));
  }
  // The mode is meant as given, whatever the process's umask.
  if (::chmod(root.c_str(), 0755) != 0) return Fail(base::PathError("chmod", root, errno));
  return {};
}

base::Result<studioIndexLock> studioIndexLock::Acquire(const std::string& root) {
  if (auto s = ensureStudioRoot(root); !s) return Fail(Wrap(s.error(), "qel: create {}", root));
  auto lock = base::FileLock::Acquire(&indexMutex(), base::JoinPath(root, StudioIndexLockName));
  if (!lock) return Fail(Wrap(lock.error(), "qel: lock opened folders"));
  return studioIndexLock(std::move(*lock));
}

base::Result<std::vector<std::string>> readStudioIndex(const std::string& root) {
  auto raw = base::ReadFileLimit(base::JoinPath(root, StudioIndexFileName), kMaxIndexBytes, base::FileKind::kRegular);
  if (!raw) {
    if (raw.error().Is(base::ErrNotExist)) return std::vector<std::string>{};
    return Fail(Wrap(raw.error(), "qel: read opened folders"));
  }
  std::vector<std::string> paths;
  auto doc = base::Parse(*raw);
  if (!doc || !doc->is_array()) return paths;
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::vector<std::string>{};
    paths.push_back(v.get<std::string>());
  }
  return paths;
}

base::Status writeStudioIndex(const std::string& root, const std::vector<std::string>& paths) {
  if (auto s = ensureStudioRoot(root); !s) return Fail(Wrap(s.error(), "qel: create {}", root));
  std::string text = base::Marshal(base::Json(paths), 2) + "\n";
  const std::string path = base::JoinPath(root, StudioIndexFileName);
  // Every writer of the list holds its lock, so a temporary file of it
  // found now is what a writer killed before its rename left.
  base::RemoveAtomicLeftovers(path);
  return base::WriteFileAtomic(path, text, 0600);
}

}  // namespace qel
