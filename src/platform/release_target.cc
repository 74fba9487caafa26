#include "platform/release_target.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace platform {

std::string ReleaseOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "unsupported operating system"
#endif
}

std::string ReleaseArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unsupported architecture"
#endif
}

base::Result<std::string> ExecutablePath() {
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

}  // namespace platform
