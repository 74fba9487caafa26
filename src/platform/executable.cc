#include "platform/executable.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace platform {

namespace {

// What the system says the running executable's path is now.
base::Result<std::string> currentExecutablePath() {
  static constexpr const char* self = "/proc/self/exe";
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink(self, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::PathError("readlink", self, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks an executable whose file was removed while it runs.
      static constexpr std::string_view deleted = " (deleted)";
      if (base::HasSuffix(path, deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  static const base::Result<std::string> at_start = currentExecutablePath();
  return at_start;
}

void CleanupOldBinary(const std::string& exe_path) { (void)::unlink((exe_path + ".old").c_str()); }

void CleanupOldBinary() {
  if (auto exe = ExecutablePath()) CleanupOldBinary(*exe);
}

}  // namespace platform
