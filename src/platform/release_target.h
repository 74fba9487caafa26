// Which published build fits this program: the operating system and
// architecture in the names the release list uses, and where the running
// executable lives.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The operating system of this build: "linux", "windows" or "darwin".
std::string ReleaseOS();

// The processor architecture of this build: "amd64", "arm64", "386",
// "arm", or "riscv64".
std::string ReleaseArch();

// The absolute path of the running executable, links resolved. Errors
// read "readlink /proc/self/exe: ...".
base::Result<std::string> ExecutablePath();

}  // namespace platform
