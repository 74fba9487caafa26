/*
 * Runs ParseBool, ParseInt and Atoi over fixed texts and checks what they accept, what they refuse
 * and which error comes back. The integer tables share one row type and one loop, expectInts,
 * which takes the parser as an argument. It compares the value as well as the error, so a failed
 * row pins its value too: the nearest limit for Range, 0 for Syntax.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct IntCase {
  const char* in;
  int64_t value;
  NumError err;
};

// N is deduced from the array, so a row can be added without a count to keep in step.
template <size_t N, typename Parse>
void expectInts(const IntCase (&cases)[N], Parse parse) {
  for (const IntCase& c : cases) {
    IntResult r = parse(c.in);
    // EXPECT, unlike ASSERT, lets the loop go on after a mismatch; the streamed input names the
    // row that failed.
    EXPECT_EQ(r.err, c.err) << c.in;
    EXPECT_EQ(r.value, c.value) << c.in;
  }
}

TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  // An empty optional equals neither true nor false, so a refused text cannot pass for a false
  // one. Spaces are not trimmed, and mixed case such as "tRUE" is refused.
  for (const char* s : {"", "yes", "on", "tRUE", "truE", " true", "true ", "2", "00"})
    EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(ParseInt, BaseZeroPrefixesSeparatorsAndLimits) {
  // With base 0 the prefix picks the base: "010" is 1*8 + 0 = 8 and "0x1F" is 1*16 + 15 = 31,
  // while "08" is a Syntax error because 8 is no octal digit.
  const IntCase cases[] = {
      {"0", 0, NumError::None},
      {"25", 25, NumError::None},
      {"+25", 25, NumError::None},
      {"-25", -25, NumError::None},
      {"010", 8, NumError::None},
      {"0o17", 15, NumError::None},
      {"0O17", 15, NumError::None},
      {"0x1F", 31, NumError::None},
      {"0X1f", 31, NumError::None},
      {"0b101", 5, NumError::None},
      {"-0x10", -16, NumError::None},
      {"1_000", 1000, NumError::None},
      {"0x_1f", 31, NumError::None},
      {"0_7", 7, NumError::None},
      {"9223372036854775807", kMax, NumError::None},
      {"-9223372036854775808", kMin, NumError::None},
      {"9223372036854775808", kMax, NumError::Range},
      {"-9223372036854775809", kMin, NumError::Range},
      {"99999999999999999999", kMax, NumError::Range},
      {"", 0, NumError::Syntax},
      {"-", 0, NumError::Syntax},
      {"+-1", 0, NumError::Syntax},
      {" 5", 0, NumError::Syntax},
      {"5 ", 0, NumError::Syntax},
      {"abc", 0, NumError::Syntax},
      {"0x", 0, NumError::Syntax},
      {"0b2", 0, NumError::Syntax},
      {"08", 0, NumError::Syntax},
      {"1.5", 0, NumError::Syntax},
      {"_1", 0, NumError::Syntax},
      {"1_", 0, NumError::Syntax},
      {"1__0", 0, NumError::Syntax},
      {"1e3", 0, NumError::Syntax},
  };
  expectInts(cases, [](std::string_view in) { return ParseInt(in, 0, 64); });
}

TEST(ParseInt, UnderscoresOnlyWithBaseZero) {
  EXPECT_EQ(ParseInt("1_000", 10, 64).err, NumError::Syntax);
  EXPECT_EQ(ParseInt("010", 10, 64).value, 10);
  EXPECT_EQ(ParseInt("ff", 16, 64).value, 255);
  EXPECT_EQ(ParseInt("128", 0, 8).err, NumError::Range);
  // Eight bits hold -128 to 127, so 128 is clamped to 127 while -128 still fits without an error.
  EXPECT_EQ(ParseInt("128", 0, 8).value, 127);
  EXPECT_EQ(ParseInt("-128", 0, 8).value, -128);
  EXPECT_EQ(ParseInt("-128", 0, 8).err, NumError::None);
}

TEST(Atoi, DecimalOnlyWithASignAndTheLimits) {
  // The zeros before 42 make that text longer than kMax, so overflow must be judged by value and
  // not by length.
  const IntCase cases[] = {
      {"0", 0, NumError::None},
      {"7", 7, NumError::None},
      {"+7", 7, NumError::None},
      {"-7", -7, NumError::None},
      {"-0", 0, NumError::None},
      {"010", 10, NumError::None},  // decimal, not octal
      {"00000000000000000000000042", 42, NumError::None},
      {"9223372036854775807", kMax, NumError::None},
      {"-9223372036854775808", kMin, NumError::None},
      {"9223372036854775808", kMax, NumError::Range},
      {"+99999999999999999999", kMax, NumError::Range},
      {"-9223372036854775809", kMin, NumError::Range},
      {"-99999999999999999999", kMin, NumError::Range},
      {"", 0, NumError::Syntax},
      {"+", 0, NumError::Syntax},
      {"-", 0, NumError::Syntax},
      {"+-5", 0, NumError::Syntax},
      {"-+5", 0, NumError::Syntax},
      {"--5", 0, NumError::Syntax},
      {" 5", 0, NumError::Syntax},
      {"5 ", 0, NumError::Syntax},
      {"0x10", 0, NumError::Syntax},
      {"1_000", 0, NumError::Syntax},
      {"1.0", 0, NumError::Syntax},
      {"1e3", 0, NumError::Syntax},
      {"\xd9\xa3", 0, NumError::Syntax},  // an Arabic-Indic digit is no digit
      {"12a", 0, NumError::Syntax},
  };
  expectInts(cases, Atoi);
}

}  // namespace
}  // namespace base
