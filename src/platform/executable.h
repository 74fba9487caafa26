// The running executable: where it lives, and the clean-up after a
// self-update replaced it.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The absolute path of the running executable, links resolved, as it was
// at the first call: the start-up calls it first thing, so that it keeps
// naming the program's own place after a self-update has renamed the
// running file to "<path>.old" (the system would name the backup then).
// Errors read "readlink /proc/self/exe: ...".
base::Result<std::string> ExecutablePath();

// Deletes "<exe_path>.old", the previous executable that a finished
// self-update leaves beside the new one. Every failure is ignored (there
// is usually no such file).
void CleanupOldBinary(const std::string& exe_path);
// CleanupOldBinary for the running executable; nothing happens when its
// path cannot be found.
void CleanupOldBinary();

}  // namespace platform
