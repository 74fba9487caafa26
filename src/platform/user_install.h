// Where a program installs itself for the current user alone, without an
// installer and without administrator rights.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

struct UserInstall {
  std::string folder;      // the program's own folder
  std::string executable;  // the installed executable inside it
};

// The per-user install place of the program `name`: on Linux the folder
// `name` in the user's data folder (UserDataDir, paths.h) holding the
// executable `name` (a Windows build adds ".exe"). Fails when the user's
// data folder cannot be found. Nothing is created or tested here.
base::Result<UserInstall> UserInstallLocation(std::string_view name);

// Whether two paths name one file: the same device and inode, whatever
// links, separators or letter case lead to it. False when either cannot
// be reached.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace platform
