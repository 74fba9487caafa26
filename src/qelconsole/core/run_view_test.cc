// The run page rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qelconsole/core/run_page.h"
#include "qelconsole/core/view_testing.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(HostilePages, RunPage) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  // Running (a flow in progress) and ended (with members and an output
  // holding "</script>").
  runRecord r;
  r.ID = 7;
  r.Kind = "flow";
  r.Refs = {kScript, "a/b"};
  r.State = "running";
  r.StartedAt = std::chrono::system_clock::now();
  r.MemberOrder = 1;
  r.MemberTotal = 2;
  r.MemberRef = kScript;
  r.TokenText = "</pre>" + kScript + kBadUTF8;
  r.Status = kScript;
  r.ChatKey = "studio:" + kJsLink;
  r.EventSeq = 3;
  {
    runPageData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "\" onmouseover=\"x";
    d.meta.AutoRefresh = true;
    d.Run = viewRun(r, r.StartedAt);
    docs.push_back(doc("run-running.html", renderToString([&](html::Builder& b) { return runPageView(b, d); }),
                       {"</pre>" + kScript + kBadUTF8Shown, "member 1/2 \u2014 " + kScript, kScript + " \u2192 a/b"},
                       {{"href", "/studio/javascript:alert%281%29"}}));
    docs.back().scripts.push_back("/static/run.js");
  }
  {
    r.State = "failed";
    r.EndedAt = r.StartedAt;
    r.ErrMsg = kScript + kBadUTF8;
    r.Members = {{1, kScript, false, std::nullopt, "</td>" + kScript}};
    r.Output = base::Json{{"html", "</script>" + kScript}, {"bad", kBadUTF8}};
    runPageData d;
    d.meta.Title = pageTitle("run");
    d.Run = viewRun(r, r.StartedAt);
    docs.push_back(
        doc("run-ended.html", renderToString([&](html::Builder& b) { return runPageView(b, d); }),
            {kScript + kBadUTF8Shown, "</td>" + kScript, "\"html\": \"</script>" + kScript + "\"", "\\ufffd"}));
  }
  {
    // A failure whose traceback folds away: the message and the traceback
    // are both text, in the run's banner and in a member's row.
    const std::string traceback = "Traceback (most recent call last):\n  File \"</pre>" + kScript + "\", line 1";
    r.ErrMsg = "E: </div>" + kScript + "\n" + traceback + "\n";
    r.Members = {{1, kScript, false, std::nullopt, r.ErrMsg}};
    runPageData d;
    d.meta.Title = pageTitle("run");
    d.Run = viewRun(r, r.StartedAt);
    docs.push_back(doc("run-traceback.html", renderToString([&](html::Builder& b) { return runPageView(b, d); }),
                       {"E: </div>" + kScript, traceback}));
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
