// The Studio pages rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/studio/studio_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(HostilePages, StudioPages) {
  const std::string& s = kScript;
  const std::string& js = kJsLink;
  testsupport::TempDir dir;
  // Each block below adds its rendered page with the texts, attributes and scripts expected in it;
  // one call at the end checks them all.
  std::vector<html::testing::CheckedDoc> docs;
  studioRemote remote{js, s + "/x", s, s, true};
  studioAccount acct{"ok", false, false, s, s};
  {
    studioData d;
    d.meta.Title = pageTitle(s);
    d.Flash = s;
    d.FlashErr = s;
    d.Acct = acct;
    d.NeedGitHub = true;
    // The first row fills every field and is pushed. The second has empty strings, no outside
    // folder and no remote, so projectTile takes its other branches too.
    d.Projects = {studioRow{"a/b?c", s, s, s, s, true, s, remote},
                  studioRow{js, s, "", "", "", false, "", std::nullopt}};
    d.Elsewhere = {remote};
    d.Root = s;
    d.Connect = js;
    html::testing::CheckedDoc doc;
    doc.name = "studio.html";
    doc.html = renderToString([&](html::Builder& b) { return studioView(b, d); });
    doc.texts = {s, "private \u00b7 pushed " + s, s + "/x"};
    // Both links must keep their fixed prefix: the slash and question mark become %2F and %3F, and
    // "javascript:alert(1)" ends up as a path segment, not as a scheme.
    doc.attrs = {{"href", "/studio/a%2Fb%3Fc"}, {"href", "/studio/share/javascript:alert%281%29"}};
    doc.scripts = kLayoutScripts;
    docs.push_back(doc);
  }
  for (bool ready : {true, false}) {
    studioEditData d;
    d.meta.Title = s + " \u2014 Studio";
    d.Flash = s;
    d.FlashErr = s;
    d.Acct = studioAccount{"ok", true, true, s, s};
    d.Project = studioRow{s, s, s, s, s, true, s, std::nullopt};
    d.Files = {{s, true}, {"agent.yaml", false}};
    d.File = s;
    // Written raw, the closing tag would end the editor's textarea early and turn what follows
    // into markup. It must read back as plain text.
    d.Body = "</textarea>" + s;
    d.CanDel = true;
    d.Ready = ready;
    d.Problem = s;
    d.Summary = s;
    d.Secrets = {{s, s}};
    d.Pushed = remote;
    html::testing::CheckedDoc doc;
    doc.name = ready ? "studio-edit-ready.html" : "studio-edit-problem.html";
    doc.html = renderToString([&](html::Builder& b) { return studioEditView(b, d); });
    // `Problem` and `Summary` are set in both passes; `Ready` alone decides that the "Valid" line
    // is expected.
    doc.texts = {"</textarea>" + s, ready ? "\u2713 Valid and ready to run and push \u2014 " + s : s};
    doc.attrs = {{"value", s}, {"name", "bind_" + s}, {"data-confirm", "Delete " + s + "?"}};
    doc.scripts = kLayoutScripts;
    // The edit page is the only one of the three expected to load a script beyond the layout's.
    doc.scripts.push_back("/static/studio.js");
    docs.push_back(doc);
  }
  for (bool priv : {true, false}) {
    studioShareData d;
    d.meta.Title = "Share " + s + " \u2014 Studio";
    d.FlashErr = s;
    d.Agent = remote;
    d.Agent.Private = priv;
    d.Grants = {{s + "@x.y", "active", {}}, {js, s, {}}};
    d.Max = 50;
    d.Count = 2;
    d.CanList = true;
    html::testing::CheckedDoc doc;
    doc.name = priv ? "studio-share-private.html" : "studio-share-public.html";
    doc.html = renderToString([&](html::Builder& b) { return studioShareView(b, d); });
    doc.texts = {s + "/x"};
    // The grant list is expected on the private page only, so its address and its stop-sharing
    // prompt are looked for there; the public page must offer the withdrawal prompt.
    if (priv) {
      doc.texts.push_back(s + "@x.y");
      doc.attrs = {{"value", js}, {"data-confirm", "Stop sharing with " + js + "?"}};
    } else {
      doc.attrs = {{"data-confirm", "Take " + s + "/x out of the public store?"}};
    }
    doc.scripts = kLayoutScripts;
    docs.push_back(doc);
  }
  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
