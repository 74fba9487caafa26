/*
 * Answers from the compiler's predefined macros, so both names are fixed when the program is built
 * and not read from the machine it runs on; an unlisted target stops the build.
 */
#include "platform/release_target.h"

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

}  // namespace platform
