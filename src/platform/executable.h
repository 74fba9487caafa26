// The running executable: where it lives, and the clean-up after a
// self-update replaced it.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace platform {

// The absolute path of the running executable, links resolved, as it was
// at the first call: the start-up calls it first thing, so that it keeps
// naming the program's own place after a self-update has replaced the
// running file (the system would then name the backup, or a deleted file).
// Errors read "readlink /proc/self/exe: ...".
base::Result<std::string> ExecutablePath();

// The file operations of SwapInExecutable, replaceable in tests; each
// returns 0, or -1 with errno set, as the system calls do. Empty ones are
// the system's.
struct SwapSteps {
  std::function<int(const std::string& from, const std::string& to)> link;
  std::function<int(const std::string& from, const std::string& to)> rename;
};

// Where SwapInExecutable stopped.
struct SwapFailure {
  enum Step {
    kKeep,     // keeping the previous executable failed: nothing changed
    kInstall,  // putting the staged build in place failed
  };
  Step step = kKeep;
  base::Error err;
  // kInstall: the failure to put the previous executable back, when that
  // failed too (then it is only under `backup`); empty otherwise.
  base::Error rollback;
};

// Replaces the executable `exe` with the finished file `staged` (in the
// same folder), keeping the previous executable as `backup` (a file of
// that name is replaced first).
// On Linux the path `exe` names a whole program at every moment: the
// previous executable is kept by a hard link (a copy of its bytes and mode
// where the file system has no links), then the staged file is renamed over
// `exe` in one step, which the system allows while the old one runs. A
// failed rename leaves `exe` as it was; the kept copy is renamed back over
// it all the same, so the folder is as before. A crash at any point leaves
// the old or the new build under `exe`, and at most a staged file and a
// backup, which the next start removes.
// (Windows cannot replace a running executable: its build moves it aside
// to `backup` first and then renames the staged file in.)
std::expected<void, SwapFailure> SwapInExecutable(const std::string& staged, const std::string& exe,
                                                  const std::string& backup, const SwapSteps& steps = {});

// Deletes "<exe_path>.old", the previous executable that a finished
// self-update leaves beside the new one. Every failure is ignored (there
// is usually no such file).
void CleanupOldBinary(const std::string& exe_path);
// CleanupOldBinary for the running executable; nothing happens when its
// path cannot be found.
void CleanupOldBinary();

}  // namespace platform
