// Text helpers that behave like Go's strings and strconv, on UTF-8 bytes.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

// strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for bytes
// that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes,
// printable non-ASCII kept as it is.
std::string Quote(std::string_view s);

// The text as Quote writes it between the quotes, except that the double
// quote and the backslash stay as they are: control and other unprintable
// characters and invalid bytes become escapes, so that a text shown on a
// terminal cannot move the cursor, clear a line or change colours.
std::string EscapeUnprintable(std::string_view s);

// strings.TrimSpace: removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);
bool IsBlank(std::string_view s);

// Removes every trailing occurrence of `c`.
std::string TrimRight(std::string_view s, char c);
std::string TrimLeftChars(std::string_view s, std::string_view cutset);
std::string TrimRightChars(std::string_view s, std::string_view cutset);

// Letter case as Go's strings.ToLower and strings.EqualFold: whole
// Unicode, one rune at a time, with a table made at build time from the
// Unicode character database (CaseFolding.txt and UnicodeData.txt).
//
// ToLower maps each rune to its simple lower-case form (Go's
// unicode.ToLower). That is the rune's simple case fold (CaseFolding.txt,
// status C and S) everywhere except where the fold is not lower case:
// lower-case letters that fold to another letter (final sigma, long s,
// micro sign, ...), Cherokee, which folds to upper case, and U+0130, which
// has no simple fold but lowers to "i". Bytes that are not valid UTF-8
// become U+FFFD, one per byte. Text that is all ASCII is only ASCII-mapped.
std::string ToLower(std::string_view s);
// EqualFold reports whether a and b are equal under simple case folding:
// rune by rune, two runes match when their simple folds are the same rune
// (so "K", "k" and the Kelvin sign match; "ß" does not match "ss", which
// would need a full fold). This is Go's fold-orbit comparison exactly: the
// orbits are the classes of the C and S folds, U+0130 and U+0131 each on
// their own. An invalid byte reads as U+FFFD, as Go decodes it.
bool EqualFold(std::string_view a, std::string_view b);
// The simple case fold of one rune (itself when it has none).
char32_t FoldRune(char32_t r);
// The simple lower-case form of one rune (Go's unicode.ToLower).
char32_t ToLowerRune(char32_t r);

// ASCII-only case mapping, for protocol tokens (header names, URL schemes,
// host names, hexadecimal digests): only A-Z and a-z change or match.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// strings.Split; an empty `sep` splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);

// The first n bytes of s, backed off to a character boundary.
std::string_view CutUTF8(std::string_view s, size_t n);

bool ValidUTF8(std::string_view s);
// Replaces every byte that is not part of a valid UTF-8 sequence with
// U+FFFD, one per byte, as Go's JSON encoder and decoder and its
// conversion of a string to runes do. (Go's strings.ToValidUTF8 would
// write one replacement for a whole run of invalid bytes.)
std::string ToValidUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// Decodes one rune at s[i]; returns the code point (0xFFFD when invalid)
// and sets `size` to the number of bytes consumed (1 when invalid).
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);
void AppendRune(std::string& out, char32_t r);

// Go's %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base
