// Number and boolean parsing with the exact rules of the flag values: the
// accepted spellings, base prefixes, digit separators and range limits that
// a flag's value is checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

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
std::optional<bool> parseBool(std::string_view s);

// An unsigned number in `base` (2 to 36), or with base 0 the base given by
// the prefix: "0b"/"0B" binary, "0o"/"0O" or a bare leading "0" octal,
// "0x"/"0X" hexadecimal, else decimal; only with base 0 may "_" separate
// digits (between digits, or after the prefix). `bitSize` is 1 to 64.
UintResult parseUint(std::string_view s, int base, int bitSize);

// As parseUint, with an optional leading "+" or "-".
IntResult parseInt(std::string_view s, int base, int bitSize);

}  // namespace cli
