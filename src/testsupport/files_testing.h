// Test helpers for files: a temporary folder, and the checks tests make on
// what code wrote (modes, contents, listings, a "nothing changed"
// snapshot). A failed look at a file fails the calling test.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace testsupport {

// A new folder (mode 0700) in the system's temporary folder, removed with
// everything in it at the end. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string file(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// The permission bits of `path` itself: a link is not followed, so a test
// sees what is at the path and not what it points to.
mode_t ModeOf(const std::string& path);

// The whole content of a file.
std::string ReadAll(const std::string& path);

// A descriptor (or a reader such as Process::ReadOutput) read to its end.
std::string ReadStream(int fd);
std::string ReadStream(const base::ReadFunc& read);

// The names in a folder, sorted; none when the folder cannot be listed.
std::vector<std::string> Entries(const std::string& dir);

// Everything below `dir`, for "nothing changed" checks: each folder, file
// and link by its path below `dir`, with its kind, mode and content (a
// link: its target). Entries named in `ignore` are left out wherever they
// stand (a folder with all it holds). A missing folder gives an empty
// snapshot.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::set<std::string>& ignore = {});

// Sets the process umask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace testsupport
