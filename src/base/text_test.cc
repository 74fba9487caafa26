#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not UTF-8: each one as \xNN.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable non-ASCII stays as it is.
      {"é", R"("é")"},
      {"日本語", R"("日本語")"},
      {"😀", R"("😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"e\xcc\x81", "\"e\xcc\x81\""},         // combining mark
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // U+E0100, variation selector
      // Not printable in Go: C1 controls, white space other than ' ',
      // format characters, private use, noncharacters.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x82", R"("\u2002")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe2\x81\xa0", R"("\u2060")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"name\xc2\xa0\"x\"\n\xff", R"("name\u00a0\"x\"\n\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.want;
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                     // U+00A0, U+3000
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},         // U+0085, U+2028, U+2029
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe3\x80\x80", ""},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                 // U+200B is not white space
      {"\xef\xbb\xbfx ", "\xef\xbb\xbfx"},                // nor is U+FEFF
      {" \xff ", "\xff"},
      {"\xffx ", "\xffx"},
      {"a\x80 ", "a\x80"},
      {" \xe3\x80", "\xe3\x80"},                          // a cut U+3000 is not space
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},         // U+3000 then a stray byte
      {"\x80\xe3\x80\x80", "\x80"},
      {"\xe3\x80\x80\x80", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << Quote(c.in);
  }
}

// Each fixture is a list of units: characters, or single invalid bytes.
// A cut at n must keep the longest run of whole units that fits in n bytes.
TEST(CutUTF8, BacksOffToTheLastWholeCharacter) {
  std::vector<std::vector<std::string>> fixtures = {
      {"a", "b", "é", "c"},
      {"a", "€", "b"},
      {"😀", "x", "😀"},
      {"é", "€", "😀", "é"},
      {"a", "\xff", "\xff", "b"},
      {"\x80", "\x80", "\x80", "\x80", "\x80"},
      {"é", "\x80", "\x80", "x"},  // a whole character followed by stray bytes
      {"€", "\x80", "\x80", "\x80"},
      {"a", "\xe2", "\x82", "b"},  // a cut-off character inside the text
      {"\xf0", "\x9f", "\x98", "€"},
      {"x", "\xed", "\xa0", "\x80"},  // an encoded surrogate
      {"😀", "\xf0", "\x9f", "\x98"},  // ends in an incomplete character
  };
  for (const auto& units : fixtures) {
    std::string s;
    std::vector<size_t> bounds = {0};
    for (const auto& u : units) {
      s += u;
      bounds.push_back(s.size());
    }
    for (size_t n = 0; n <= s.size() + 2; n++) {
      size_t want = 0;
      for (size_t b : bounds)
        if (b <= n) want = b;
      auto got = CutUTF8(s, n);
      EXPECT_EQ(got.size(), want) << Quote(s) << " cut at " << n;
      EXPECT_EQ(got.data(), s.data());
    }
  }
}

TEST(UTF8, DecodingAndRepairFollowGo) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
    std::string repaired;
  } cases[] = {
      {"", true, 0, ""},
      {"aé€😀", true, 4, "aé€😀"},
      {"\xef\xbf\xbd", true, 1, "\xef\xbf\xbd"},
      {"\xf4\x8f\xbf\xbf", true, 1, "\xf4\x8f\xbf\xbf"},
      {"a\xff" "b", false, 3, "a\xef\xbf\xbd" "b"},
      // One replacement per byte, as Go's JSON does.
      {"\xe3\x80" "b", false, 3, "\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\xc0\x80", false, 2, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xe0\x80\xaf", false, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xed\xa0\x80", false, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, 4,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // past U+10FFFF
      {"\xf8\x88", false, 2, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"é\xc3", false, 2, "é\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
  size_t n;
  EXPECT_EQ(DecodeRune("x😀", 1, n), U'😀');
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(DecodeRune("\xe2\x82", 0, n), 0xFFFDu);
  EXPECT_EQ(n, 1u);
  std::string out;
  for (char32_t r : {U'a', U'é', U'€', U'😀', char32_t(0x10FFFF)}) AppendRune(out, r);
  EXPECT_EQ(out, "aé€😀\xf4\x8f\xbf\xbf");
}

TEST(Text, FormatListAsGoPrintsASlice) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({""}), "[]");
  EXPECT_EQ(FormatList({"a b", "c"}), "[a b c]");
}

TEST(Text, SplitAndFieldsFollowGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", ""), V{});
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("é€😀", ""), (V{"é", "€", "😀"})) << "an empty separator splits characters, not bytes";
  EXPECT_EQ(Split("a\xff" "b", ""), (V{"a", "\xff", "b"}));
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Fields("  a \xc2\xa0" "b\tc\n\xe3\x80\x80"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \xff "), (V{"\xff"}));
  EXPECT_EQ(Fields(" \t "), V{});
}

TEST(Text, SmallHelpers) {
  EXPECT_TRUE(HasPrefix("orvel", "or"));
  EXPECT_TRUE(HasPrefix("orvel", ""));
  EXPECT_FALSE(HasPrefix("or", "orvel"));
  EXPECT_TRUE(HasSuffix("a.tar.gz", ".gz"));
  EXPECT_FALSE(HasSuffix("gz", ".tar.gz"));
  EXPECT_EQ(TrimRight("a///", '/'), "a");
  EXPECT_EQ(TrimLeftChars("--x-", "-"), "x-");
  EXPECT_EQ(TrimRightChars("x\r\n\r\n", "\r\n"), "x");
  EXPECT_EQ(ToLower("AbC-É"), "abc-É");
  EXPECT_EQ(ToUpper("abc-é"), "ABC-é");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
}

}  // namespace
}  // namespace base
