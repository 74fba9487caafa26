/*
 * Tables of inputs with their expected results check the name and path helpers. Each name slugify
 * makes is also passed to validAgentName, so the maker and the checker of names cannot drift
 * apart.
 */
#include "cmd/qel/publish_cmds.h"

#include <gtest/gtest.h>

#include <string>

namespace qelcli {
namespace {

TEST(Slugify, FolderNamesBecomeAgentNames) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"My Cool Agent!", "my-cool-agent"},
      {"2024 report", "a2024-report"},
      {"!!!", "my-agent"},
      {"", "my-agent"},
      {"  --pdf__summarizer--  ", "pdf-summarizer"},
      {"Café Über", "caf-ber"},
      {"日本語", "my-agent"},
      {"x\xff\xfey", "x-y"},
      {"-9lives", "a9lives"},
  };
  for (const auto& c : cases) {
    std::string got = slugify(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(validAgentName(got)) << got;
  }
  EXPECT_EQ(slugify(std::string(70, 'a')), std::string(64, 'a'));
  // The cut at 64 leaves a dash at the end, which goes again.
  std::string dashAt64(63, 'b');
  // 63 letters and "-cdef" make 68 characters; the first 64 end in the dash, so 63 remain.
  dashAt64.append("-cdef");
  EXPECT_EQ(slugify(dashAt64), std::string(63, 'b'));
}

TEST(ValidAgentName, ThePattern) {
  for (const char* ok : {"a", "pdf-summarizer", "a1-", "z0"}) EXPECT_TRUE(validAgentName(ok)) << ok;
  std::string longest = "a" + std::string(63, 'b');
  EXPECT_TRUE(validAgentName(longest));
  EXPECT_FALSE(validAgentName(longest + "c"));
  // In some regex dialects "$" also matches before a final newline, so "abc\n" holds the check to
  // the whole string.
  for (const char* bad : {"", "Bad_Name", "1abc", "-abc", "abc def", "abc\n", "ab\xc3\xa9"})
    EXPECT_FALSE(validAgentName(bad)) << bad;
}

TEST(MustAbs, RelativePathsJoinTheWorkingFolder) {
  EXPECT_EQ(mustAbs("/x/./y/"), "/x/y");
  std::string rel = mustAbs("some dir");
  EXPECT_EQ(rel.front(), '/');
  EXPECT_TRUE(rel.ends_with("/some dir"));
}

}  // namespace
}  // namespace qelcli
