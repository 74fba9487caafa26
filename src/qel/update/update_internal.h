// Helpers shared by the self-update files (and their tests): the version
// parser and the swap with replaceable file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/executable.h"
#include "qel/update/update.h"
#include "releases/releases.h"

namespace qel {

struct semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// MAJOR.MINOR.PATCH after trimming and one leading lower-case "v"; the
// patch part is cut at its first "-" or "+". Each part a non-negative
// decimal int64.
std::optional<semver> parseSemver(std::string_view text);

// ApplyUpdate with the file operations of the swap replaceable, so that
// its failures can be exercised.
base::Status applyUpdate(const base::Context& ctx, std::string_view downloadBase, const std::string& exePath,
                         const releases::Release& rel, const platform::SwapSteps& steps,
                         const UpdateProgress& progress = {});

}  // namespace qel
