// The sign-in page rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/settings/signin_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(HostilePages, SignInPage) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;
  // The sign-in page, both forms.
  for (bool codeSent : {false, true}) {
    signinData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.RefreshURL = kJsLink;
    d.FlashErr = kScript + kBadUTF8;
    d.Email = "\"><script>x</script>@a.b";
    d.CodeSent = codeSent;
    d.ConfigDamaged = configDamagedText(kScript + kBadUTF8);
    html::testing::CheckedDoc doc;
    doc.name = codeSent ? "signin-code.html" : "signin-email.html";
    doc.html = renderToString([&](html::Builder& b) { return signinView(b, d); });
    doc.texts = {kScript + kBadUTF8Shown, configDamagedText(kScript + kBadUTF8Shown)};
    if (codeSent) doc.texts.push_back(d.Email);
    doc.attrs = {{"value", d.Email}};
    doc.scripts = kLayoutScripts;
    docs.push_back(doc);
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

// The cause is outside text: a long one is cut at 300 bytes, at a
// character.
TEST(ConfigDamagedText, BoundsTheCause) {
  const std::string lead = "config.json in the home folder is damaged (";
  EXPECT_TRUE(configDamagedText("qel: read config: boom").starts_with(lead + "qel: read config: boom), so "));
  std::string longWhy;
  while (longWhy.size() < 1000) longWhy += "\u00e9";
  std::string said = configDamagedText(longWhy);
  std::string cause = said.substr(lead.size(), said.find("), so ") - lead.size());
  EXPECT_EQ(cause, std::string(longWhy.substr(0, 300)) + "\u2026");
}

}  // namespace
}  // namespace qelconsole::testing
