// Folders the operating system decides.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The current user's profile (home) folder.
base::Result<std::string> UserProfileDir();

// The system's folder for temporary files: $TMPDIR, made absolute against
// the current folder when it is relative, else "/tmp".
std::string TempDir();

// Where this user's own short-lived folders go (a run's folder): TempDir
// when $TMPDIR is set; otherwise $XDG_RUNTIME_DIR when it is an absolute
// path to a folder of this user's that no other account may enter (mode
// 0700), which the system keeps in memory (a tmpfs on Linux); otherwise
// TempDir. Asked again at every call.
std::string PrivateTempDir();

// Sets a relative $TMPDIR to its absolute form in this process's
// environment, so that every reader of it and every child process finds
// the folder it named when the program started. Called once at start,
// before any thread.
void SettleTempDir();

// The current user's folder for application data that programs install
// or keep: $XDG_DATA_HOME when it is an absolute path, else ".local/share"
// in the profile folder. Neither created nor tested here; fails only when
// there is no profile folder.
base::Result<std::string> UserDataDir();

// The current user's folder for settings: $XDG_CONFIG_HOME when it is an
// absolute path, else ".config" in the profile folder. As UserDataDir.
base::Result<std::string> UserConfigDir();

// The current user's desktop folder, as `xdg-user-dir DESKTOP` answers it
// (the profile folder's "Desktop" when that tool is missing or fails).
// Empty when the answer is not an absolute path or is the profile folder
// itself (a user who keeps no desktop folder): nothing belongs there then.
// Not tested for existence.
std::string UserDesktopDir();

}  // namespace platform
