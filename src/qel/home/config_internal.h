// Helpers shared by the home-folder files (and their tests).
#pragma once

#include <string>

#include "base/error.h"

namespace qel {

// Home joined with "config.json".
base::Result<std::string> configPath();

}  // namespace qel
