/*
 * Pins the boundary of safeArchiveName with one table of names it must accept and one it must
 * refuse.
 */
#include <gtest/gtest.h>

#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"

namespace bundlestore {
namespace {

TEST(SafeArchiveName, AcceptsPlainNames) {
  for (std::string_view name : {"a", "main.py", "requirements.txt", ".env", "caf\xc3\xa9.py", "with space.py", "a.b.c",
                                "-x", "\xff\xfe",  // invalid UTF-8 is not a control character
                                "\xc2\x85"}) {     // nor is a C1 control (U+0085)
    EXPECT_TRUE(safeArchiveName(name)) << name;
  }
}

TEST(SafeArchiveName, RefusesWhatCouldLeaveTheFolder) {
  // The last entry carries an explicit length of 3 to keep its embedded NUL; as a bare literal it
  // would end at "a", an acceptable name. Naming the list type lets literals and string_views mix.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "/etc/passwd", "a\\b", "..\\x", "../x", "x..", "a..b", "...", "a\tb", "a\nb", "a\x7f",
           "\x1f", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(safeArchiveName(name)) << testing::PrintToString(std::string(name));
  }
}

}  // namespace
}  // namespace bundlestore
