/*
 * Turns text into booleans and integers and reports failure in the returned value. Atoi calls
 * ParseInt, which takes off the sign and lets ParseUint read the magnitude before fitting it to
 * the signed range. ParseUint skips underscores while it adds up digits, then has underscoreOK
 * judge their places in the whole text.
 */
#include "base/strconv.h"

#include <limits>

namespace base {

namespace {

// Sets the bit that separates the cases. Other characters may change too ("@" becomes "`"), but
// none of them lands between a and z.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between the base prefix and
// a digit; `s` is the full text with its sign.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1" passes.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one, as in "1__2".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

UintResult ParseUint(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::Syntax};
  if (bitSize <= 0 || bitSize > 64) bitSize = 64;
  const bool base0 = base == 0;
  // Kept because the prefix is cut from s, while the underscore check needs to see it.
  const std::string_view whole = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" falls through to octal, where
      // "x" is no digit, and is a syntax error.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" alone this leaves nothing to read, and the result is 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError::Syntax};
  }

  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits this gives
  // 255.
  const uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  // The first value that overflows when multiplied by the base.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;

  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = c - '0';
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, NumError::Syntax};
    }
    if (d >= base) return {0, NumError::Syntax};
    // Returns at the digit that overflows, so characters after it are not checked.
    if (n >= cutoff) return {maxVal, NumError::Range};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The sum can wrap: for 18446744073709551616 the last step gives 0, which is less than n.
    if (n1 < n || n1 > maxVal) return {maxVal, NumError::Range};
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return {0, NumError::Syntax};
  return {n, NumError::None};
}

IntResult ParseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::Syntax};
  if (bitSize <= 0 || bitSize > 64) bitSize = 64;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintResult u = ParseUint(s, base, bitSize);
  if (u.err == NumError::Syntax) return {0, NumError::Syntax};
  // For 8 bits the limit is 128: a magnitude of 128 is allowed only with a minus sign, and 200
  // gives 127 with a range error.
  const uint64_t limit = uint64_t{1} << (bitSize - 1);
  if (u.err == NumError::Range) {
    // Out of range even unsigned: the nearest limit of the signed range.
    return {neg ? static_cast<int64_t>(-static_cast<int64_t>(limit - 1) - 1) : static_cast<int64_t>(limit - 1),
            NumError::Range};
  }
  if (!neg && u.value >= limit) return {static_cast<int64_t>(limit - 1), NumError::Range};
  if (neg && u.value > limit) return {-static_cast<int64_t>(limit - 1) - 1, NumError::Range};
  // The lowest value is built as -(limit - 1) - 1, because its magnitude has no positive
  // counterpart in 64 bits.
  int64_t v = neg ? (u.value == limit ? -static_cast<int64_t>(limit - 1) - 1 : -static_cast<int64_t>(u.value))
                  : static_cast<int64_t>(u.value);
  return {v, NumError::None};
}

// Passing base 10 rather than 0 is what rules out prefixes and underscores; "010" is ten.
IntResult Atoi(std::string_view s) { return ParseInt(s, 10, 64); }

}  // namespace base
