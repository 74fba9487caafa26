// Number and boolean parsing with Go's strconv rules: the accepted
// spellings, base prefixes, digit separators and range limits (the flag
// values of the command line and the numbers of the console's forms and
// queries are read with them).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// How a numeric parse failed.
enum class NumError { None, Syntax, Range };

struct IntResult {
  int64_t value = 0;  // 0 on a syntax error; the nearest limit on a range error
  NumError err = NumError::None;
};

struct UintResult {
  uint64_t value = 0;
  NumError err = NumError::None;
};

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else is nothing.
std::optional<bool> ParseBool(std::string_view s);

// An unsigned number in `base` (2 to 36), or with base 0 the base given by
// the prefix: "0b"/"0B" binary, "0o"/"0O" or a bare leading "0" octal,
// "0x"/"0X" hexadecimal, else decimal; only with base 0 may "_" separate
// digits (between digits, or after the prefix). `bitSize` is 1 to 64.
UintResult ParseUint(std::string_view s, int base, int bitSize);

// As ParseUint, with an optional leading "+" or "-".
IntResult ParseInt(std::string_view s, int base, int bitSize);

// As Go's strconv.Atoi: an optional "+" or "-", then decimal digits only
// (no prefix, no "_", no white space), in the 64-bit range. A range error
// carries the nearest limit, a syntax error 0.
IntResult Atoi(std::string_view s);

}  // namespace base
