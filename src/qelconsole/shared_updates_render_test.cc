// The shared-agent and update pages rendered with hostile values and read
// back with an HTML parser.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html/html_testing.h"
#include "qelconsole/render.h"
#include "qelconsole/shared.h"
#include "qelconsole/updates.h"
#include "testsupport/files_testing.h"

namespace qelconsole {
namespace {

// Renders the shared-agent and update pages with hostile strings and checks what an HTML parser
// reads back. The constants are the hostile inputs and the form in which broken text should
// appear; renderToString turns a view into a response body, and doc pairs that body with the texts
// and attributes to look for. The test fills one record per page state, gathers the documents, and
// passes them all to CheckDocuments at the end.
const std::string kScript = "<script>alert(1)</script>";
const std::string kJsLink = "javascript:alert(1)";
// Broken in two ways: \xc3 opens a two-byte sequence but a space follows it, and \xff can't occur
// in UTF-8 at all.
const std::string kBadUTF8 = "caf\xc3 \xff!";
// What kBadUTF8 should look like on the page: each bad byte becomes U+FFFD, the bytes ef bf bd,
// while the space and "!" after them survive. Expected texts use this form, inputs the other.
const std::string kBadUTF8Shown = "caf\xef\xbf\xbd \xef\xbf\xbd!";
// doc sets this same list on each document, whichever page it holds.
const std::vector<std::string> kLayoutScripts = {"/static/vendor/htmx.min.js", "/static/console.js"};

// Goes through render and a ResponseWriter instead of calling the view on a bare builder, so the
// string checked is the body of a response. The status and headers are not looked at.
std::string renderToString(const viewFunc& view) {
  httpserver::ResponseWriter w;
  render(w, 200, "page", view);
  return w.body();
}

// attrs may be left out for pages where only the text matters, such as the blocked page.
html::testing::CheckedDoc doc(std::string name, std::string body, std::vector<std::string> texts,
                              std::vector<std::pair<std::string, std::string>> attrs = {}) {
  html::testing::CheckedDoc d;
  d.name = std::move(name);
  d.html = std::move(body);
  d.texts = std::move(texts);
  d.attrs = std::move(attrs);
  d.scripts = kLayoutScripts;
  return d;
}

TEST(HostilePages, SharedAndUpdatePages) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  agentRow row;
  // Closes the attribute and its tag first, so written raw into the form's action it would start a
  // script element.
  row.ID = "\"><script>x</script>";
  row.Ref = kScript + "/" + kBadUTF8;
  row.Name = kScript;
  row.Description = "\u201d" + kScript + kBadUTF8;
  {
    trustData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "library";
    d.Agent = row;
    d.SharedBy = kScript + " (" + kBadUTF8 + ")";
    d.Next = "\"/><script>x</script>";
    // kScript is 25 characters long, so 26 keeps it and the slash and cuts Ref just before
    // kBadUTF8, whose raw bytes would not read back unchanged.
    docs.push_back(doc("trust.html", renderToString([&](html::Builder& b) { return sharedTrustView(b, d); }),
                       {"Before you run " + kScript, kScript + " (" + kBadUTF8Shown + ")", row.Ref.substr(0, 26)},
                       {{"value", d.Next}, {"action", "/agents/%22%3E%3Cscript%3Ex%3C%2Fscript%3E/trust"}}));
  }
  for (bool named : {true, false}) {
    blockedData d;
    d.meta.Title = pageTitle("access removed");
    d.Agent = row;
    d.SharedBy = named ? kScript : "";
    docs.push_back(doc(named ? "blocked-named.html" : "blocked-nobody.html",
                       renderToString([&](html::Builder& b) { return sharedBlockedView(b, d); }),
                       {kScript + " is switched off"}));
  }
  // The section in every state, inside a page.
  for (int variant = 0; variant < 3; variant++) {
    sharedSection s;
    s.Show = true;
    s.Expired = variant == 1;
    s.Offline = variant == 2;
    // The offline variant keeps its list empty, so the only text expected of it is the refresh
    // button's, which the section writes in each state.
    if (variant != 2) {
      for (int i = 0; i < 4; i++) {
        sharedAvail a;
        a.ID = "\" onclick=\"x" + std::to_string(i);
        a.Ref = kScript;
        a.Name = i == 0 ? std::string() : kScript;
        a.SharedBy = kBadUTF8;
        a.Version = kScript;
        // Together with the two lines below, gives each card its own branch: install, installed,
        // update, reinstall.
        a.Installed = i == 1 || i == 2;
        a.Update = i == 2;
        a.Reinstall = i == 3;
        s.Available.push_back(a);
      }
    }
    pageMeta m;
    m.Title = "library";
    docs.push_back(doc("shared-section-" + std::to_string(variant) + ".html", renderToString([&](html::Builder& b) {
                         layoutHead(b, m);
                         sharedSectionView(b, s);
                         layoutFoot(b);
                         return base::Status{};
                       }),
                       variant == 2 ? std::vector<std::string>{"Check for changes"}
                                    : std::vector<std::string>{kScript, "shared by " + kBadUTF8Shown + " \u00b7 v" + kScript},
                       variant == 2 ? std::vector<std::pair<std::string, std::string>>{}
                                    : std::vector<std::pair<std::string, std::string>>{{"value", "\" onclick=\"x3"}}));
  }

  // One row serves the list and the confirm page. Its channel is a javascript: address, which
  // would be live if a view ever used it as a link.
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
    // Rows holds copies of r, so this gives one row with a download and one without, and r itself
    // still has HasAsset set for the confirm page below.
    d.Rows[1].HasAsset = false;
    d.CanRestart = true;
    docs.push_back(doc("updates.html", renderToString([&](html::Builder& b) { return updatesView(b, d); }),
                       {kScript, kBadUTF8Shown, "Update to " + kScript}, {{"value", kScript}}));
    // Reuses the filled record with a check error added. The expected text is one unbroken run,
    // script text followed by the repaired bytes, so neither half may be dropped or split.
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
  // Renders the page for an app that can restart itself and for one that can't; the heading text
  // must be the same in both.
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

  // An empty list means no complaint about any document; otherwise the failure prints the
  // complaints themselves.
  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole
