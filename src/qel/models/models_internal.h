// What the model calls share: reading the variable set and quoting a
// reply body in an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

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

// A refusal's body is read this far.
inline constexpr int64_t kErrorBodyBytes = 65536;

// "model endpoint returned HTTP %d: %s" with the body's excerpt.
base::Error statusError(int status, std::string_view body);

// The failure of a request that the client returned: as it is when no
// reply came; when the reply's body could not be read, `what` around it
// for a 2xx reply, and for another status the status message noting the
// unreadable body.
base::Error replyFailure(const base::Error& err, std::string_view what);

}  // namespace qel::internal
