// How much of a transfer has come, as a person reads it (the command
// line's progress line and the update page say it alike).
#pragma once

#include <cstdint>
#include <string>

namespace base {

// A byte count: "512 B", "1.5 KB", "12.0 MB", "1.1 GB" (multiples of
// 1024, one decimal).
std::string ByteSize(int64_t n);

// "1.0 MB of 5.0 MB (512.0 KB/s)": without the total when it is unknown
// (negative), without the rate when it cannot be told (not positive).
std::string TransferText(int64_t received, int64_t total, double bytesPerSecond);

}  // namespace base
