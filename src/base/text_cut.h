// Outside texts cut down to what an error message or a redirect may quote.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How much of an outside text an error message quotes.
inline constexpr size_t kQuotedFragmentBytes = 100;

// Quote (text.h) of at most the first `max_bytes` bytes of s (backed off
// to a character boundary), followed by "…" when the text was longer, so
// that an error about a huge value stays one short line.
std::string QuoteShort(std::string_view s, size_t max_bytes = kQuotedFragmentBytes);

// At most the first `max_bytes` bytes of s (backed off to a character
// boundary), followed by "…" when it was longer.
std::string CutWithEllipsis(std::string_view s, size_t max_bytes);

}  // namespace base
