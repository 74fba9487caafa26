// Folders the operating system decides.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The current user's profile (home) folder.
base::Result<std::string> UserProfileDir();

// The system's folder for temporary files.
std::string TempDir();

}  // namespace platform
