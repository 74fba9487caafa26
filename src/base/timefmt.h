// Time formatting and parsing in the forms the system stores and shows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with nanoseconds, trailing zeros trimmed
// ("2026-12-15T20:13:01.5Z"); Go's time.RFC3339Nano.
std::string FormatRFC3339Nano(SysTime t);
// RFC 3339 in UTC, whole seconds ("2026-12-15T20:13:01Z").
std::string FormatRFC3339(SysTime t);
// Accepts RFC 3339 with or without fractional seconds and any offset.
// Times that SysTime cannot hold (before 1677 or after 2262, such as Go's
// zero time "0001-01-01T00:00:00Z") are refused.
Result<SysTime> ParseRFC3339(std::string_view s);

// Local time as "2006-01-02 15:04:05.000".
std::string FormatLocalMillis(SysTime t);
// Local time with a layout of strftime, e.g. "%Y-%m-%d %H:%M".
std::string FormatLocal(SysTime t, const char* strftime_layout);

// Go's Duration.String(): "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
