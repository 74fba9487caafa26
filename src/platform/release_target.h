// Which published build fits this program: the operating system and
// architecture in the names the release list uses.
#pragma once

#include <string>

namespace platform {

// The operating system of this build: "linux", "windows" or "darwin".
std::string ReleaseOS();

// The processor architecture of this build: "amd64", "arm64", "386",
// "arm", or "riscv64".
std::string ReleaseArch();

}  // namespace platform
