/*
 * Tests the rules for roles, messages, titles, page sizes and lifetimes, mostly with tables of
 * inputs and expected results. The cases sit on both sides of each limit, and error texts are
 * compared word for word, so a change of wording or of a bound fails here.
 */
#include "convo/convo.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace convo {
namespace {

// Only surrounding white space and letter case are forgiven: "assistant!" and "as sistant" are no
// known role and fall back to "user".
TEST(ConvoRules, NormalizeRole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Assistant\t", "assistant"},
      {"SYSTEM", "system"},
      {"system", "system"},
      {"user", "user"},
      {"tool", "user"},
      {"", "user"},
      {"  ", "user"},
      {"assistant!", "user"},
      {"\xC2\xA0"
       "assistant\xE2\x80\x83",
       "assistant"},  // Unicode white space is trimmed too
      {"as sistant", "user"},
  };
  // The input is quoted in the failure message so that blank and white-space cases can be told
  // apart.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRole(in), want) << base::Quote(in);
}

TEST(ConvoRules, ValidateMessage) {
  // Content of exactly the maximum size is still accepted.
  EXPECT_TRUE(ValidateMessage({"", std::string(kMaxMessageBytes, 'x'), ""}));
  // Blanks around the content do no harm, as long as something else is there.
  EXPECT_TRUE(ValidateMessage({"whatever role", " a ", "any run id"}));

  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "invalid conversation request: a message needs content"},
      {" \n\t\xE2\x80\x83", "invalid conversation request: a message needs content"},
      {std::string(kMaxMessageBytes + 1, 'x'),
       "invalid conversation request: a message may be at most 32768 bytes, got 32769"},
      // Bytes are counted, not characters: 16385 two-byte characters.
      {[] {
         std::string s;
         // 16385 characters of two bytes make 32770 bytes, two above the limit, though the
         // character count is far below it.
         for (int i = 0; i < 16385; i++) s += "\xC3\xA9";
         return s;
       }(),
       "invalid conversation request: a message may be at most 32768 bytes, got 32770"},
      // A blank message longer than the limit is reported as blank.
      {std::string(40000, ' '), "invalid conversation request: a message needs content"},
  };
  for (const auto& c : cases) {
    auto st = ValidateMessage({"user", c.content, ""});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().Is(ErrInvalidRequest));
    // The two errors must stay distinct, so that a refused request is not taken for a missing
    // conversation.
    EXPECT_FALSE(st.error().Is(ErrConversationNotFound));
  }
  EXPECT_EQ(ErrInvalidRequest.message(), "invalid conversation request");
  EXPECT_EQ(ErrConversationNotFound.message(), "conversation not found");
}

TEST(ConvoRules, NormalizeTitle) {
  // The lengths leave two, one or no bytes before the cut at 200, which places a following
  // character across it or right up to it.
  const std::string a198(198, 'a'), a199(199, 'a'), a200(200, 'a');
  struct Case {
    const char* label;
    std::string in, want;
  };
  std::vector<Case> cases;
  cases.push_back({"trimmed", "  Hello\n", "Hello"});
  cases.push_back({"empty", "", ""});
  cases.push_back({"exactly 200", a200, a200});
  cases.push_back({"200 after trimming", "  " + a200 + "  ", a200});
  cases.push_back({"201 cut to 200", a200 + "b", a200});
  cases.push_back({"two-byte character across the cut", a199 + "\xC3\xA9", a199});
  // Two of the three bytes fall before the cut; both have to go, which leaves the 198 letters.
  cases.push_back({"three-byte character across the cut", a198 + "\xE2\x82\xACtail", a198});
  // The character fills bytes 199 and 200 exactly and must be kept whole.
  cases.push_back({"character ending at the cut", a198 + "\xC3\xA9tail", a198 + "\xC3\xA9"});
  for (const auto& c : cases) EXPECT_EQ(NormalizeTitle(c.in), c.want) << c.label;

  // A long title is cut to a prefix that is valid UTF-8 all through.
  std::string bad = "ab\xFF" + std::string(300, 'c');
  // The byte FF never occurs in UTF-8, so each prefix that contains it is invalid and the title
  // shrinks from 200 bytes to "ab". The checks ask only for a valid prefix within the limit.
  std::string got = NormalizeTitle(bad);
  EXPECT_LE(got.size(), kMaxTitleBytes);
  EXPECT_TRUE(base::ValidUTF8(got));
  EXPECT_TRUE(base::HasPrefix(bad, got));
}

TEST(ConvoRules, LimitsAndLifetime) {
  // Pairs of request and expected page size, with both edges covered: 0 against 1, and 200 against
  // 201.
  const std::vector<std::pair<int, int>> limits = {{0, 25},    {-5, 25},   {1, 1},    {25, 25},
                                                   {200, 200}, {201, 200}, {500, 200}};
  for (auto [in, want] : limits) EXPECT_EQ(NormalizeLimit(in), want) << in;

  using std::chrono::hours;
  // The result is in hours, so the default of 30 days is 720.
  EXPECT_EQ(NormalizeTTL(0), hours(30 * 24));
  EXPECT_EQ(NormalizeTTL(-3), hours(30 * 24));
  EXPECT_EQ(NormalizeTTL(1), hours(24));
  EXPECT_EQ(NormalizeTTL(7), hours(7 * 24));
}

}  // namespace
}  // namespace convo
