#include "cli/table.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testsupport/stream_testing.h"

namespace cli {
namespace {

TEST(AlignColumns, EachColumnIsItsWidestCellPlusTwoBlanks) {
  // The search table: an empty header cell, a cell left empty in one row,
  // and the description after the last tab, which is not padded.
  std::string in =
      "AGENT\tVERSION\tDOWNLOADS\t\tDESCRIPTION\n"
      "acme/pdf\t1.0.0\t12\tinstalled\tSummarise PDFs\n"
      "bo/x\t0.1\t7\t\tA thing\n";
  EXPECT_EQ(alignColumns(in),
            "AGENT     VERSION  DOWNLOADS             DESCRIPTION\n"
            "acme/pdf  1.0.0    12         installed  Summarise PDFs\n"
            "bo/x      0.1      7                     A thing\n");
}

TEST(AlignColumns, WidthsCountCodePointsNotBytes) {
  // "ü", "…" and each CJK character are one code point (not one byte, and
  // not their display width).
  EXPECT_EQ(alignColumns("ü…\tx\nab\ty\n日本語x\tz\n"),
            "ü…    x\n"
            "ab    y\n"
            "日本語x  z\n");
  // An invalid byte counts as one, as it is shown as one replacement.
  EXPECT_EQ(alignColumns("\xff\ta\nabc\tb\n"), "\xff    a\nabc  b\n");
}

TEST(AlignColumns, BlocksEndAtALineWithoutThatColumn) {
  struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"a line without tabs ends every block", "a\tb\nlonger line\nccc\td\n", "a  b\nlonger line\nccc  d\n"},
      {"a shorter line ends the inner column only", "aaaa\tb\tc\na\tbbbbbb\n", "aaaa  b  c\na     bbbbbb\n"},
      {"the inner column starts again after it", "a\tb\tc\na\tbbbbbbbb\nxx\tyy\tz\n",
       "a   b  c\na   bbbbbbbb\nxx  yy  z\n"},
      {"the trailing cell is never padded", "  RELEASE\tVERSION\tSIZE\tPUSHED\t\n  1\t0.1.0\t123 B\tT1\tlive\n",
       "  RELEASE  VERSION  SIZE   PUSHED  \n  1        0.1.0    123 B  T1      live\n"},
      {"a last line without a line break stays without one", "a\tb\nccc\td", "a    b\nccc  d"},
      {"no text", "", ""},
      {"only line breaks", "\n\n", "\n\n"},
      {"a blank line between rows ends the block", "a\tb\n\nccc\td\n", "a  b\n\nccc  d\n"},
      {"tab width does not round the padding", "abc\tx\n", "abc  x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in), c.want) << c.name;
}

TEST(TableWriter, FlushWritesTheAlignedTextOnceAndEmpties) {
  qel::testing::CapturedFile out;
  tableWriter tw(out.get());
  tw.Write("AGENT\tVERSION\tINSTALLED\n");
  tw.Printf("{}\t{}\t{}\n", "a/long-name", "1.2.3", "2024-05-01");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.text(),
            "AGENT        VERSION  INSTALLED\n"
            "a/long-name  1.2.3    2024-05-01\n");
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.text(), "AGENT        VERSION  INSTALLED\na/long-name  1.2.3    2024-05-01\n");
}

TEST(TableWriter, AFailedWriteIsTheError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  tableWriter tw(full);
  tw.Write("a\tb\n");
  auto st = tw.Flush();
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: no space left on device");
}

TEST(Clamp, CollapsesWhiteSpaceAndCutsByCodePoints) {
  std::string eighty(80, 'x');
  struct {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {eighty, 70, std::string(69, 'x') + "…"},
      {std::string(70, 'y'), 70, std::string(70, 'y')},
      {"  two\nlines\t and\r\n\u00a0blanks  ", 70, "two lines and blanks"},
      {"ééééé", 4, "ééé…"},
      {"ab日本語", 4, "ab日…"},
      {"", 70, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp(c.in, c.n), c.want) << c.in;
}

TEST(ShortDigest, TwelveCharactersAndAnEllipsis) {
  EXPECT_EQ(shortDigest("0123456789abcdef"), "0123456789ab…");
  EXPECT_EQ(shortDigest("0123456789ab"), "0123456789ab");
  EXPECT_EQ(shortDigest("abc"), "abc");
  EXPECT_EQ(shortDigest(""), "");
}

}  // namespace
}  // namespace cli
