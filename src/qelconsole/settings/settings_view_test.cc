// The settings page rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/settings/settings_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(HostilePages, SettingsPage) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  enum class state { kOff, kOn, kOnForAnother };
  for (state st : {state::kOff, state::kOn, state::kOnForAnother}) {
    const bool enabled = st != state::kOff;
    settingsData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "settings";
    d.Flash = kScript;
    d.FlashErr = "\"><img src=x>";
    d.Version = kScript;
    d.ServerURL = kJsLink;
    d.Home = "</dd>" + kScript;
    d.Installed = 1;
    d.AccountEnabled = true;
    d.Email = "\"'><b>@x";
    d.Sync = {enabled, "7 Mar <b>", "</dd>" + kScript, "1 key differs: \"><img src=y>",
              enabled ? "" : "decode sync state: \"><img src=z>"};
    // The e-mail of the account sync was turned on for is the user's own
    // text, from another sign-in.
    const std::string other =
        "sync was turned on for \"><img src=w>@x; sign in as it, or turn sync on for this account";
    if (st == state::kOnForAnother) d.Sync.OtherAccount = other;
    // The history's problem, damaged on one page and not on the other.
    d.HistoryProblem = "qel: open history db: " + kScript + kBadUTF8;
    d.HistoryDamaged = enabled;
    html::testing::CheckedDoc doc;
    doc.name = st == state::kOff  ? "settings-sync-off.html"
               : st == state::kOn ? "settings-sync-on.html"
                                  : "settings-sync-other-account.html";
    doc.html = renderToString([&](html::Builder& b) { return settingsView(b, d); });
    doc.texts = {kScript, "\"><img src=x>", "</dd>" + kScript, "\"'><b>@x", "1 agent"};
    if (st == state::kOn) doc.texts.insert(doc.texts.end(), {"7 Mar <b>", "1 key differs: \"><img src=y>"});
    if (st == state::kOnForAnother) doc.texts.push_back(other);
    // A damaged sync state is said as such on the page that offers to
    // turn sync on.
    if (!enabled) {
      doc.texts.push_back(
          "The sync state of this machine (sync.json in the home folder) is damaged, so nothing "
          "syncs: decode sync state: \"><img src=z>. Turning sync on again below replaces it; your "
          "keys here are not touched.");
    }
    const std::string cause = "qel: open history db: " + kScript + kBadUTF8Shown;
    doc.texts.push_back(enabled ? "The history file (conversations.db in the data folder) is damaged, so no "
                                  "conversation is saved: " +
                                      cause + ". Replacing it below starts an empty history; nothing else is touched."
                                : "The chat history could not be opened (" + cause + "), so no conversation is saved.");
    doc.scripts = kLayoutScripts;
    docs.push_back(doc);
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
