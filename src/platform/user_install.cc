/*
 * Derives the install paths by joining names alone, and compares files by asking the system for
 * their identity.
 */
#include "platform/user_install.h"

#include <sys/stat.h>

#include "base/files.h"
#include "platform/paths.h"

namespace platform {

base::Result<UserInstall> UserInstallLocation(std::string_view name) {
  auto data = UserDataDir();
  if (!data) return base::Fail(data.error());
  UserInstall out;
  out.folder = base::JoinPath(*data, name);
  out.executable = base::JoinPath(out.folder, name);
  return out;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // stat follows symbolic links, so a link equals its target and a dangling link gives false.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
