// The settings page rendered with hostile values and read back with an HTML
// parser.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html/html_testing.h"
#include "qelconsole/core/render.h"
#include "qelconsole/settings/settings_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole {
namespace {

TEST(HostilePages, SettingsPage) {
  const std::string kScript = "<script>alert(1)</script>";
  const std::string kJs = "javascript:alert(1)";
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;
  const std::vector<std::string> scripts = {"/static/vendor/htmx.min.js", "/static/console.js"};

  for (bool enabled : {false, true}) {
    settingsData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "settings";
    d.Flash = kScript;
    d.FlashErr = "\"><img src=x>";
    d.Version = kScript;
    d.ServerURL = kJs;
    d.Home = "</dd>" + kScript;
    d.Installed = 1;
    d.AccountEnabled = true;
    d.Email = "\"'><b>@x";
    d.Sync = {enabled, "7 Mar <b>", "</dd>" + kScript, "1 key differs: \"><img src=y>"};
    html::testing::CheckedDoc doc;
    doc.name = enabled ? "settings-sync-on.html" : "settings-sync-off.html";
    httpserver::ResponseWriter w;
    render(w, 200, "settings", [&](html::Builder& b) { return settingsView(b, d); });
    doc.html = w.body();
    doc.texts = {kScript, "\"><img src=x>", "</dd>" + kScript, "\"'><b>@x", "1 agent"};
    if (enabled) doc.texts.insert(doc.texts.end(), {"7 Mar <b>", "1 key differs: \"><img src=y>"});
    doc.scripts = scripts;
    docs.push_back(doc);
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole
