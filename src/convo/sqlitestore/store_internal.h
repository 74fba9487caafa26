// Helpers of the conversation store that only the package and its tests use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "convo/sqlitestore/sqlitestore.h"

namespace convo::sqlitestore::internal {

// The library file SQLite is opened from (sqlite_lazy.cc), and the opening:
// once, by whichever caller comes first; its failure reads "SQLite could
// not be loaded: <the loader's reason>", every time.
inline constexpr const char* kSqliteLibrary = "libsqlite3.so.0";
base::Status LoadSqlite();

// A new id: the prefix, "_", the current Unix time in nanoseconds, "_" and
// 16 lowercase hexadecimal digits of 8 random bytes ("conv_1767225600123456789_0a1b...").
std::string mintID(std::string_view prefix);

// Unix microseconds of `t`, rounded down.
int64_t toMicros(base::SysTime t);
// The time of `micros` Unix microseconds, held within what SysTime can
// represent (about the years 1678 to 2262).
base::SysTime fromMicros(int64_t micros);
// a + b, held at the ends of the 64-bit range instead of overflowing.
int64_t addMicros(int64_t a, int64_t b);

// What tests read through the store's own connection.
struct StorePeer {
  // The single value of "PRAGMA <name>" on the store's connection.
  static base::Result<std::string> Pragma(Store& s, std::string_view name);
};

}  // namespace convo::sqlitestore::internal
