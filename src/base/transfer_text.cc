/*
 * Turns byte counts into short text; TransferText builds its line from ByteSize, for the rate as
 * well.
 */
#include "base/transfer_text.h"

#include <fmt/format.h>

#include <iterator>

namespace base {

std::string ByteSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // TB is the last unit, so larger counts stay in it: 2048 TB gives "2048.0 TB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string TransferText(int64_t received, int64_t total, double bytesPerSecond) {
  std::string out = ByteSize(received);
  if (total >= 0) out += " of " + ByteSize(total);
  if (bytesPerSecond > 0) out += fmt::format(" ({}/s)", ByteSize(static_cast<int64_t>(bytesPerSecond)));
  return out;
}

}  // namespace base
