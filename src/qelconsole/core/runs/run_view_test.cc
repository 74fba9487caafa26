// The run page rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qelconsole/core/runs/run_page_internal.h"
#include "qelconsole/core/view/failure_view.h"
#include "qelconsole/core/view/view_testing.h"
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

  {
    // A failed requirement install leads with pip's error line; pip's
    // output folds away below it.
    r.ErrMsg = "qel: install dependencies: ERROR: No matching distribution found for " + kScript +
               "\nexit status 1\nWARNING: Retrying </pre>" + kScript + "\n";
    r.Members = {};
    runPageData d;
    d.meta.Title = pageTitle("run");
    d.Run = viewRun(r, r.StartedAt);
    docs.push_back(doc("run-pip.html", renderToString([&](html::Builder& b) { return runPageView(b, d); }),
                       {"qel: install dependencies: ERROR: No matching distribution found for " + kScript,
                        "exit status 1\nWARNING: Retrying </pre>" + kScript}));
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

// How a failure text is laid out: the message, then what folds away.
TEST(FailureView, LeadsWithTheMessageAndFoldsTheRest) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"qel: install dependencies: ERROR: No matching distribution found for requests\nexit status 1\nWARNING: x\n",
       "<div class=\"flash err\" role=\"alert\">qel: install dependencies: ERROR: No matching distribution found for "
       "requests</div><details class=\"traceback\"><summary>output</summary><pre class=\"output\">exit status "
       "1\nWARNING: x</pre></details>"},
      {"qel: agent process exited 1: boom",
       "<div class=\"flash err\" role=\"alert\">qel: agent process exited 1: boom</div>"},
      // An agent's own text over several lines stays whole.
      {"line one\nline two", "<div class=\"flash err\" role=\"alert\">line one\nline two</div>"},
      {"ValueError: no\nTraceback (most recent call last):\n  File \"main.py\", line 2\n",
       "<div class=\"flash err\" role=\"alert\">ValueError: no</div><details class=\"traceback\"><summary>traceback"
       "</summary><pre class=\"output\">Traceback (most recent call last):\n  File &#34;main.py&#34;, line "
       "2</pre></details>"},
  };
  for (const auto& c : cases) {
    std::string got = renderToString([&](html::Builder& b) {
      failureView(b, c.text, "flash err", true);
      return base::Status{};
    });
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qelconsole::testing
