// An exclusive lock that holds across the threads of this process (an
// optional mutex) and across processes (flock on a lock file).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

class FileLock {
 public:
  // How the lock file is opened.
  enum class Open {
    // Read and write, created 0600 when missing: for whoever may change
    // what the lock guards.
    kCreate,
    // Read only and never created, so that a reader holds the lock where
    // it may not write (a read-only home folder, a lock file another
    // account made); a missing file is an error wrapping ErrNotExist.
    kExisting,
  };
  // Takes `mu` (when given), then an exclusive flock on `path`, never
  // followed through a symbolic link. Errors are PathErrors of "open" or
  // "flock"; nothing is held after one.
  static Result<FileLock> Acquire(std::mutex* mu, const std::string& path, Open open = Open::kCreate);
  // As Acquire without a mutex, for a lock that another may hold for long
  // (a whole install): waits only while `ctx` runs, looking again every
  // 50 ms. Once `ctx` has ended with the lock still taken, the error is
  // ctx.Err() and nothing is held.
  static Result<FileLock> AcquireWithin(const Context& ctx, const std::string& path, Open open = Open::kCreate);
  // Holds `mu` only, for when there is no file to share with others yet.
  static FileLock ProcessOnly(std::mutex& mu);

  // Turns the exclusive lock on `path` into a shared one, which others may
  // hold beside it while an exclusive taker waits. Not atomic: the
  // exclusive lock goes first, so an exclusive taker that was waiting may
  // come in between, and this waits (while `ctx` runs, looking again every
  // 50 ms) until it is gone; the caller checks again what the lock guards
  // (StillAt). Errors: ctx.Err() once `ctx` has ended, a PathError of
  // "flock"; nothing is held after one. A lock without a file is left.
  Status Share(const Context& ctx, const std::string& path);

  // Sets the lock file's modification time to now, so that others can
  // tell by a stat that a holder has been and gone. Best effort: nothing
  // happens for a lock without a file or when the time cannot be set.
  void Touch() const;

  // Whether `path` still names the file this lock holds: false once the
  // file (or a folder above it) was renamed away or removed, and for a
  // lock without a file.
  bool StillAt(const std::string& path) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();  // closing the descriptor releases the flock

 private:
  FileLock() = default;
  std::mutex* mu_ = nullptr;
  int fd_ = -1;
};

// Leftovers of killed processes, told apart by a lock: a process that
// makes a file or folder under a shared prefix holds it with a flock on the
// entry itself for as long as it uses it, and removes it when done. One
// that was killed never removes it, but its lock goes with it.
//
// Holds a file or folder just made and opened as `fd` (`path` names it in
// errors): true once held, false when a RemoveUnheld took it first (the
// caller makes another); errors are PathErrors of "flock". Blocks only
// while such a removal runs.
Result<bool> HoldNew(int fd, const std::string& path);
// Which entries RemoveUnheld looks at.
enum class HeldKind { kFiles, kFolders };
// How much one RemoveUnheld does: the entries under the prefix it looks
// at (a uniform sample of them when there are more) and, of those, this
// account's that it opens to take. A shared folder full of such names
// (another account's, or many killed processes') costs a call no more.
// With `older_than`, an entry modified since then (by the clock, or later
// than now) is left as it is, held or not, and not opened: a maker that
// never holds what it makes (an older version of the program) keeps it
// for that long.
struct UnheldLimits {
  size_t looked = 4096;
  size_t opened = 64;
  std::chrono::seconds older_than{0};
};
// Removes every entry of `dir` of that kind whose name starts with
// `prefix` (and goes on past it) that nobody holds: only this account's,
// never through a link, and only the entry it found unheld, not one that
// came under the name since. Best effort, within `limits`; returns how
// many entries were under the prefix.
size_t RemoveUnheld(const std::string& dir, std::string_view prefix, HeldKind kind, UnheldLimits limits = {});

}  // namespace base
