// Opt-in debug log for the whole process: "debug.log" in the home folder,
// one time-stamped line per message, rotated to one older copy (".1") at
// 8 MiB, with API keys and bearer tokens masked before anything reaches the
// disk. Nothing here ever reports an error to its caller.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qellog {

// Size at which the log is rotated to its ".1" copy.
inline constexpr int64_t kRotateBytes = 8388608;

// True when a QEL_DEBUG value turns the log on: "1", "on", "yes" or "true",
// with surrounding white space removed and letter case ignored.
bool DebugRequested(std::string_view value);

// Records the decision; when it is true and `home` is not empty, creates
// `home` (0700) when missing, opens home/"debug.log" (0600, appending) and
// writes the session start line. A file left open by an earlier Init is
// closed first, as Close does.
void Init(const std::string& home, bool enabled);

// Logging is on and the file is open.
bool Enabled();

// Writes one line holding `message` (after Redact) when Enabled holds.
void Print(std::string_view message);

// Formats with fmt conventions ("x {}") and writes the line as Print does.
// Formatting is skipped when the log is off.
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled()) return;
  std::string message;
  try {
    message = fmt::format(f, std::forward<Args>(args)...);
  } catch (...) {
    return;
  }
  Print(message);
}

// When the file is open: writes the session end line, closes the file and
// forgets it. Later Printf calls write nothing.
void Close();

// The text with every API key and bearer token masked: each match keeps its
// first six characters followed by "…[redacted]".
std::string Redact(std::string_view text);

}  // namespace qellog
