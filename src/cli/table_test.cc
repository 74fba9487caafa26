/*
 * Checks the table layout, the text shorteners and the writer against literal expected output. The
 * layout tests hand whole tables to alignColumns and compare every blank. displayWidth is also
 * tested by itself, since the column widths are built from it. The writer is run on a captured
 * file and on a device that refuses data.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testsupport/stream_testing.h"

namespace cli {
namespace {

// An empty cell still counts, because its tab is there. The fourth column is as wide as
// "installed", 9 + 2 = 11, so in the last row "7" is followed by 10 blanks of its own column and
// 11 of the empty one.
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

// In the first table "日本語x" takes 3 * 2 + 1 = 7 columns, which makes the column 9 wide; "ü…", five
// bytes but two columns, therefore gets 7 blanks.
TEST(AlignColumns, WidthsCountTerminalColumns) {
  // "ü" and "…" take one column each (not one per byte); each CJK
  // character takes two.
  EXPECT_EQ(alignColumns("ü…\tx\nab\ty\n日本語x\tz\n"),
            "ü…       x\n"
            "ab       y\n"
            "日本語x  z\n");
  // A name with wide characters and one with a combining accent (a plain
  // e followed by U+0301) line up with an ASCII one.
  EXPECT_EQ(alignColumns("AGENT\tVERSION\tINSTALLED\n"
                         "zo\u00eb/日本語-翻訳\t1.0\t2024-05-01\n"
                         "cafe\u0301/x\t2.0\t2024-05-02\n"
                         "acme/pdf\t0.1\t2024-05-03\n"),
            "AGENT            VERSION  INSTALLED\n"
            "zo\u00eb/日本語-翻訳  1.0      2024-05-01\n"
            "cafe\u0301/x           2.0      2024-05-02\n"
            "acme/pdf         0.1      2024-05-03\n");
  // An invalid byte counts as one, as it is shown as one replacement.
  EXPECT_EQ(alignColumns("\xff\ta\nabc\tb\n"), "\xff    a\nabc  b\n");
}

// Bytes that do not decode are stepped over one at a time, each as a replacement character of one
// column, so the three bytes of the encoded surrogate give 3.
TEST(DisplayWidth, WideCharactersTakeTwoColumnsMarksNone) {
  struct {
    const char* name;
    std::string_view text;
    size_t want;
  } cases[] = {
      {"no text", "", 0},
      {"ASCII", "acme/pdf", 8},
      {"a precomposed letter", "zo\u00eb", 3},
      {"a letter and a combining accent", "cafe\u0301", 4},
      {"two combining marks on one letter", "a\u0301\u0323", 1},
      {"an enclosing mark", "1\u20dd", 1},
      {"ideographs", "日本語-翻訳", 11},
      {"kana and hangul", "\u30ab\uac00", 4},
      {"full-width letters and the ideographic space", "\uff21\uff22\u3000", 6},
      {"half-width katakana", "\uff76", 1},
      {"a wide emoji", "\U0001F600", 2},
      {"a zero-width space", "a\u200bb", 2},
      {"the replacement character", "\ufffd", 1},
      {"an invalid byte", "\xff", 1},
      {"a sequence cut short: one replacement per byte", "\xe6\x97", 2},
      {"an encoded surrogate", "\xed\xa0\x80", 3},
      {"an over-long encoding", "\xc0\xaf", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.want) << c.name;
}

// A line's last cell belongs to no column, so it neither widens nor continues one. In the third
// case "bbbbbbbb" is such a cell: it splits the second column into a block of width 3 for "b" and
// one of width 4 for "yy", while the first column runs through all three lines.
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
  // The first Flush cleared the buffer, so this one lays out empty text and adds nothing.
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.text(), "AGENT        VERSION  INSTALLED\na/long-name  1.2.3    2024-05-01\n");
}

TEST(TableWriter, AFailedWriteIsTheError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  tableWriter tw(full);
  // So few bytes fit in the stream's own buffer, so the failure shows when writeOut flushes. The
  // stream is neither stdout nor stderr, hence the bare "write" in the message.
  tw.Write("a\tb\n");
  auto st = tw.Flush();
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: no space left on device");
}

// The limit counts code points, and the ellipsis is one of them: 80 characters cut to 70 keep 69.
// Columns play no part, so "ab日…" fits a limit of 4 although it takes 5 columns.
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
