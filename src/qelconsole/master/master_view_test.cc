// The orvel-master page and its thread fragment rendered with hostile
// values and read back with an HTML parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/master/master_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

// Live, NoModel, FlashErr and Approval are set together, so one render passes through the optional
// parts of the page at once.
TEST(HostilePages, MasterPage) {
  testsupport::TempDir dir;
  masterData d;
  d.meta.Title = "orvel-master \u2014 orvel-store";
  d.meta.Active = "master";
  // One turn for each branch of the role choice in masterThreadView; the middle one reaches the
  // fallback.
  d.Turns = {{"you", kScript, ""},
             {"orvel-master", "</div>" + kBadUTF8, ""},
             {"tool", "Run " + kScript + "?", "run an agent"}};
  d.Streaming = "</span><img src=x>";
  d.Status = "</p><b>log</b>";
  d.Seq = 42;
  d.Live = true;
  d.FlashErr = kScript;
  d.NoModel = true;
  masterApprovalView a;
  // The leading quote and bracket would end the value attribute if they were written raw. The
  // attribute check below expects the whole string back as one value.
  a.CallID = "\"><script>x</script>";
  a.Name = "run_agent";
  a.Args = "</pre>" + kScript;
  a.Title = "Run " + kScript + "?";
  a.Detail = approvalDetail("run_agent");
  a.Inputs = {{"</dt>" + kScript, "</dd>" + kBadUTF8}};
  d.Approval = a;
  std::vector<html::testing::CheckedDoc> docs;
  html::testing::CheckedDoc page;
  page.name = "master.html";
  page.html = renderToString([&](html::Builder& b) { return masterPageView(b, d); });
  // Invalid UTF-8 is expected in its shown form, not as the raw bytes that went in.
  page.texts = {kScript,           "</div>" + kBadUTF8Shown, "</span><img src=x>",   "</pre>" + kScript,
                "</dt>" + kScript, "</dd>" + kBadUTF8Shown,  "Run " + kScript + "?", "</p><b>log</b>"};
  page.attrs = {{"value", a.CallID}, {"data-seq", "42"}};
  page.scripts = kLayoutScripts;
  page.scripts.push_back("/static/master.js");
  docs.push_back(page);
  html::testing::CheckedDoc frag = page;
  frag.name = "master-thread.html";
  frag.fragment = true;
  frag.html = renderToString([&](html::Builder& b) { return masterThreadView(b, d); });
  // The same string goes out and comes back in: the banner is absent from the fragment, but the
  // "you" turn still shows kScript there.
  frag.texts.erase(frag.texts.begin());  // the flash banner is the page's
  frag.texts.insert(frag.texts.begin(), kScript);
  // The fragment has no layout around it, so it must load no scripts.
  frag.scripts = {};
  docs.push_back(frag);
  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
