// Helpers shared by the Studio files (and their tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "qel/studio/studio.h"

namespace qel {

// One entry of a folder, with its type as lstat sees it (a symbolic link
// is a link, not what it points to).
struct studioDirEntry {
  std::string name;
  mode_t mode = 0;
};

// The entries of a folder other than "." and "..", sorted by name. Errors
// are PathErrors ("open /x: ...").
base::Result<std::vector<studioDirEntry>> readStudioDir(const std::string& dir);

// Creates the studio root (0755) when missing. Missing folders above it
// (the home folder among them) are made 0700, as the home folder is
// everywhere else. The error is returned unwrapped.
base::Status ensureStudioRoot(const std::string& root);

// Holds the lock on ".opened.json" for one read-change-write (and for a
// create, which clears what killed creates left): a mutex for
// the threads of this process and an exclusive flock on ".opened.lock" in
// the studio root for other processes (the console and the command line).
// Acquire creates the studio root when missing.
// A create writes its scaffold in a folder of the studio root named this
// followed by the project's name, a dash and random digits, then renames
// it into place.
inline constexpr std::string_view kScaffoldPrefix = ".new-";
// Removes the scaffold folders that creates killed part-way left. Only for
// a holder of studioIndexLock, which every create holds.
void removeScaffoldLeftovers(const std::string& root);

class studioIndexLock {
 public:
  static base::Result<studioIndexLock> Acquire(const std::string& root);

 private:
  explicit studioIndexLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

// The slug of an opened folder: its cleaned folder name (at most 50 bytes,
// starting with a letter), a dash, and six hexadecimal digits of the
// SHA-256 of the cleaned, lower-cased path.
std::string externalSlug(std::string_view path);

// A project record for a folder, with agent.yaml's fields or its problem.
StudioProject describeProject(std::string_view slug, const std::string& dir, bool external);

// The remembered folders; a missing or malformed list reads as empty.
base::Result<std::vector<std::string>> readStudioIndex(const std::string& root);

// Replaces the list (two-space JSON, a line end, 0600), creating the
// studio root when missing, and clears what killed writes of it left.
// Only for a holder of studioIndexLock.
base::Status writeStudioIndex(const std::string& root, const std::vector<std::string>& paths);

}  // namespace qel
