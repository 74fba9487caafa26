/*
 * Checks the redirect texts: the byte limit of flashText, how flashURL joins and escapes them, and
 * that withoutQel drops one exact prefix.
 */
#include "qelconsole/core/http/flash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "httpclient/url.h"
#include "httpserver/form.h"

namespace qelconsole {
namespace {

TEST(FlashText, KeepsARedirectShortWhateverTheError) {
  EXPECT_EQ(flashText("saved"), "saved");
  // A text of exactly the limit stays uncut.
  EXPECT_EQ(flashText(std::string(kMaxFlashBytes, 'x')), std::string(kMaxFlashBytes, 'x'));
  // A decode error quoting a megabyte of a release list, in characters of
  // two and three bytes: cut on a character boundary, escaped in a few KiB.
  for (const std::string& unit : {std::string("é"), std::string("€"), std::string("x")}) {
    std::string huge;
    while (huge.size() < (1 << 20)) huge += unit;
    // 1024 is no multiple of three, so a cut at the limit itself would split a "€": 341 of them
    // fill 1023 bytes.
    std::string cut = flashText(huge);
    EXPECT_TRUE(base::HasSuffix(cut, "…")) << unit;
    // The 3 is the length of "…" in UTF-8, which comes on top of the limit.
    EXPECT_LE(cut.size(), kMaxFlashBytes + 3) << unit;
    EXPECT_TRUE(base::ValidUTF8(cut)) << unit;
    // At three bytes for each escaped byte, 1027 bytes make at most 3081.
    EXPECT_LT(httpclient::QueryEscape(cut).size(), 4u * 1024) << unit;
  }
}

TEST(FlashURL, AddsTheTextsThatAreNotEmptyCutAfterTheQuery) {
  struct Case {
    std::string path, flash, err, want;
  };
  // An "&" or "=" inside a text must come out escaped, or it would split the query into other
  // fields.
  const Case cases[] = {
      {"/studio", "", "", "/studio"},
      {"/studio", "Saved.", "", "/studio?flash=Saved."},
      {"/studio", "", "no", "/studio?flasherr=no"},
      {"/studio", "a", "b", "/studio?flash=a&flasherr=b"},
      {"/studio/x?file=a.py", "Saved.", "", "/studio/x?file=a.py&flash=Saved."},
      {"/studio", "a&b=c é", "", "/studio?flash=a%26b%3Dc+%C3%A9"},
      {"/vault", "", "a&b=c", "/vault?flasherr=a%26b%3Dc"},
      {"/flows/chat?members=a", "", "no", "/flows/chat?members=a&flasherr=no"},
  };
  for (const auto& c : cases) EXPECT_EQ(flashURL(c.path, c.flash, c.err), c.want) << c.path;
  // The cut of flashText applies to each text.
  std::string url = flashURL("/settings", std::string(1 << 20, 'x'), std::string(1 << 20, 'y'));
  // The 40 bytes per text cover the path, the field name and the ellipsis, nine bytes once
  // escaped.
  EXPECT_LT(url.size(), 2u * (kMaxFlashBytes + 40)) << url.size();
  auto q = httpserver::ParseQuery(url.substr(url.find('?') + 1)).values;
  EXPECT_EQ(q.Get("flash"), flashText(std::string(1 << 20, 'x')));
  EXPECT_EQ(q.Get("flasherr"), flashText(std::string(1 << 20, 'y')));
}

TEST(WithoutQel, DropsOneLeadingPrefixOnly) {
  // Case, space and position all count for the match.
  const std::pair<std::string, std::string> cases[] = {
      {"qel: agent not found", "agent not found"},
      {"qel: qel: twice", "qel: twice"},
      {"qel:no space", "qel:no space"},
      {"Qel: other case", "Qel: other case"},
      {"store: qel: inside", "store: qel: inside"},
      {"qel: ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutQel(base::Error::New(in)), want) << in;
}

}  // namespace
}  // namespace qelconsole
