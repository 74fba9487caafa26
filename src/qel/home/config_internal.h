// Helpers shared by the home-folder files (and their tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace qel {

// Home joined with "config.json".
base::Result<std::string> configPath();

// Load reads the file again only when its stamp (device, inode, size,
// modification and change times) has moved since the last read, or that
// read came within this long of the file's last change.
inline constexpr int64_t kConfigStampTickNanos = 100'000'000;  // 100 ms
// How many times Load has read the file's text.
uint64_t configReads();

// The name Save keeps a damaged config.json under: kDamagedConfigPrefix
// and the UTC time `at` to the second ("20060102T150405Z"), then "-<n>"
// for n above 1.
inline constexpr std::string_view kDamagedConfigPrefix = "config.json.damaged-";
std::string damagedConfigName(base::SysTime at, int n);

}  // namespace qel
