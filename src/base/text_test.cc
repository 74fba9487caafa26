#include "base/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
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

TEST(Quote, EscapeUnprintableKeepsQuotesAndBackslashes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": "b\\c"})", R"({"a": "b\\c"})"},
      {"red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
      {"over\rwrite\ttab\a", "over\\rwrite\\ttab\\a"},
      {"\xc2\x9b"
       "2J csi, \xe2\x80\xae bidi",
       "\\u009b2J csi, \\u202e bidi"},
      {"bad \xff byte, é kept", "bad \\xff byte, é kept"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeUnprintable(in), want) << in;
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+0085, U+2028, U+2029
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe3\x80\x80", ""},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},   // U+200B is not white space
      {"\xef\xbb\xbfx ", "\xef\xbb\xbfx"},  // nor is U+FEFF
      {" \xff ", "\xff"},
      {"\xffx ", "\xffx"},
      {"a\x80 ", "a\x80"},
      {" \xe3\x80", "\xe3\x80"},                   // a cut U+3000 is not space
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},  // U+3000 then a stray byte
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
      {"a\xff"
       "b",
       false, 3,
       "a\xef\xbf\xbd"
       "b"},
      // One replacement per byte, as Go's JSON does.
      {"\xe3\x80"
       "b",
       false, 3,
       "\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\xc0\x80", false, 2, "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xe0\x80\xaf", false, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", false, 3, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", false, 4, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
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
  EXPECT_EQ(Split("a\xff"
                  "b",
                  ""),
            (V{"a", "\xff", "b"}));
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Fields("  a \xc2\xa0"
                   "b\tc\n\xe3\x80\x80"),
            (V{"a", "b", "c"}));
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
  EXPECT_EQ(AsciiLower("AbC-É"), "abc-É");
  EXPECT_EQ(AsciiUpper("abc-é"), "ABC-é");
  EXPECT_TRUE(AsciiEqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(AsciiEqualFold("\xe2\x84\xaa", "k")) << "the Kelvin sign is not ASCII";
  EXPECT_FALSE(AsciiEqualFold("É", "é"));
}

// Expected values are what Go's strings.ToLower gives.
TEST(Text, ToLowerFollowsUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AbC-123", "abc-123"},
      {"JOSÉ/ÜNÏ", "josé/ünï"},
      {"/x/Été", "/x/été"},
      {"ÀÉÎÕÜÇÑ", "àéîõüçñ"},
      {"ß", "ß"},
      {"\xe1\xba\x9e", "ß"},     // U+1E9E capital sharp s
      {"\xe2\x84\xaa", "k"},     // U+212A Kelvin sign
      {"\xe2\x84\xa6", "ω"},     // U+2126 Ohm sign
      {"ΣΑΣ", "σασ"},            // simple mapping: no final-sigma rule
      {"ς", "ς"},                // already lower case though it folds to σ
      {"ſ", "ſ"},                // long s: lower case, folds to s
      {"\xc2\xb5", "\xc2\xb5"},  // micro sign stays
      {"I", "i"},                // no Turkish rule
      {"İ", "i"},                // U+0130 lowers to plain i
      {"ı", "ı"},                // dotless i is lower case
      {"ǅ", "ǆ"},                // title case digraph
      {"ΆΈΉ", "άέή"},
      {"ДЖ", "дж"},
      {"\xe1\x8e\xa0", "\xea\xad\xb0"},  // Cherokee A lowers to U+AB70 (its fold is the capital)
      {"\xea\xad\xb0", "\xea\xad\xb0"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // U+10400 Deseret
      {"日本語", "日本語"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Bytes that are not UTF-8: each becomes U+FFFD.
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc3\x28", "\xef\xbf\xbd("},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

// Expected values are what Go's strings.EqualFold gives.
TEST(Text, EqualFoldFollowsSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"Content-Type", "content-TYPE", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"JOSÉ/ÜNÏ", "josé/ünï", true},
      {"Été", "été", true},
      {"é", "e", false},
      {"ß", "ss", false},           // needs a full fold
      {"ß", "\xe1\xba\x9e", true},  // U+1E9E
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"K", "\xe2\x84\xaa", true},
      {"\xe2\x84\xaa", "\xe2\x84\xaa", true},
      {"Å", "\xe2\x84\xab", true},  // Angstrom sign
      {"s", "ſ", true},
      {"S", "ſ", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ΣΑΣ", "σας", true},
      {"\xc2\xb5", "μ", true},  // micro sign and mu
      {"\xc2\xb5", "Μ", true},
      {"θ", "ϑ", true},
      {"θ", "ϴ", true},
      {"ǅ", "Ǆ", true},
      {"ǅ", "ǆ", true},
      {"I", "i", true},
      {"I", "ı", false},  // the Turkish pairs need the T status
      {"i", "İ", false},
      {"İ", "ı", false},
      {"İ", "İ", true},
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},  // Cherokee A, both cases
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},
      {"日本", "日本", true},
      // Bytes that are not UTF-8 read as U+FFFD.
      {"\xff", "\xfe", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"a\xff", "A\xc3", true},
      {"\xff", "a", false},
      {"\xc3\xa9", "\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

// Every mapping of the database, read back through the compressed table.
TEST(Text, CaseTableHoldsEveryMappingOfTheDatabase) {
  auto lines = [](const std::string& name) {
    std::ifstream f(std::string(ORVEL_UNICODE_DIR) + "/" + name);
    EXPECT_TRUE(f) << name;
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(f, line);) {
      line = line.substr(0, line.find('#'));
      if (IsBlank(line)) continue;
      std::vector<std::string> fields;
      for (auto& field : Split(line, ";")) fields.push_back(TrimSpace(field));
      rows.push_back(std::move(fields));
    }
    return rows;
  };
  auto hex = [](const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); };
  std::map<char32_t, char32_t> fold, lower;
  for (const auto& f : lines("CaseFolding.txt"))
    if (f[1] == "C" || f[1] == "S") fold[hex(f[0])] = hex(f[2]);
  for (const auto& f : lines("UnicodeData.txt"))
    if (f.size() > 13 && !f[13].empty()) lower[hex(f[0])] = hex(f[13]);
  ASSERT_GT(fold.size(), 1400u);
  ASSERT_GT(lower.size(), 1400u);
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    auto fi = fold.find(r);
    auto li = lower.find(r);
    ASSERT_EQ(FoldRune(r), fi == fold.end() ? r : fi->second) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(ToLowerRune(r), li == lower.end() ? r : li->second) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace base
