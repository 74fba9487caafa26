// The update pages rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/updates/updates_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

// Renders the release table, its error form, the confirmation and the finished updating page with
// hostile constants in their text fields. Each result is kept under a file name with the texts,
// and for some the attribute values, expected back from it. One CheckDocuments call at the end
// reads them all, and an empty list of problems is a pass.
TEST(HostilePages, UpdatePages) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  updateRow r;
  r.Version = kScript;
  r.Channel = kJsLink;
  r.PublishedAt = kBadUTF8;
  r.IsNewer = true;
  r.HasAsset = true;
  {
    updatesData d;
    d.meta.Title = pageTitle("updates");
    d.meta.Active = "updates";
    d.Flash = kScript;
    d.FlashErr = kBadUTF8;
    d.CurrentVersion = kScript;
    d.AvailableVersion = kScript;
    d.Rows = {r, r};
    // Only the second row loses its asset, so one document covers both the install form and the
    // "no build for this platform" cell.
    d.Rows[1].HasAsset = false;
    d.CanRestart = true;
    docs.push_back(doc("updates.html", renderToString([&](html::Builder& b) { return updatesView(b, d); }),
                       {kScript, kBadUTF8Shown, "Update to " + kScript}, {{"value", kScript}}));
    // The same d is used again with its rows still filled: updatesView stops at CheckErr, so only
    // the joined error text is expected, not the row's button.
    d.CheckErr = kScript + kBadUTF8;
    docs.push_back(doc("updates-error.html", renderToString([&](html::Builder& b) { return updatesView(b, d); }),
                       {kScript + kBadUTF8Shown}));
  }
  {
    updateConfirmData d;
    d.meta.Title = pageTitle("confirm update");
    d.Row = r;
    d.File = kScript;
    d.SHA256 = kBadUTF8;
    docs.push_back(doc("update-confirm.html", renderToString([&](html::Builder& b) { return updateConfirmView(b, d); }),
                       {kScript, kBadUTF8Shown}, {{"value", kScript}}));
  }
  // Both endings of updatingDone are covered: the one that schedules a refresh and the one that
  // asks for a restart by hand.
  for (bool canRestart : {true, false}) {
    updatingData d;
    d.meta.Title = pageTitle("updating");
    d.meta.RefreshURL = "/";
    d.Version = kScript;
    d.CanRestart = canRestart;
    docs.push_back(doc(canRestart ? "updating.html" : "updating-manual.html",
                       renderToString([&](html::Builder& b) { return updatingView(b, d); }),
                       {"Updating to " + kScript}));
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
