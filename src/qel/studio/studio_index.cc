// The list of opened Studio folders and the helpers around the studio root.

#include <sys/stat.h>

#include <cerrno>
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

// Threads of this process queue here; other processes on the lock file.
std::mutex& indexMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<std::vector<studioDirEntry>> readStudioDir(const std::string& dir) {
  ORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, base::ReadDirNames(dir));
  std::vector<studioDirEntry> out;
  for (std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      return Fail(base::PathError("lstat", path, errno));
    }
    out.push_back({std::move(name), st.st_mode});
  }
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
