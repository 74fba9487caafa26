// What the model calls share: reading the variable set and quoting a
// reply body in an error.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel::internal {

// The variable's value, or "" when it is absent.
std::string varOf(const std::map<std::string, std::string>& vars, std::string_view name);

// The variable's value when it is present and not blank after trimming
// (the value as given), else `fallback`.
std::string varOr(const std::map<std::string, std::string>& vars, std::string_view name, std::string_view fallback);

// An error reply's body for a message: trimmed, and when longer than about
// 1 KiB, its first 1024 bytes (on a character boundary) and a note of the
// whole length.
std::string bodyExcerpt(std::string_view body);
inline constexpr size_t kBodyExcerptBytes = 1024;

}  // namespace qel::internal
