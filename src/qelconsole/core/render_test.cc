// render, and every page of the console rendered with hostile values and
// read back with an HTML parser.
#include "qelconsole/core/render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html/html_testing.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_page.h"
#include "testsupport/files_testing.h"

namespace qelconsole {
namespace {

const std::string kScript = "<script>alert(1)</script>";
const std::string kJsLink = "javascript:alert(1)";
// Two kinds of bad bytes: \xc3 opens a two-byte sequence but a space follows it, and \xff occurs
// nowhere in UTF-8. Each is expected back as one U+FFFD, with the space and the "!" around them
// kept.
const std::string kBadUTF8 = "caf\xc3 \xff!";
const std::string kBadUTF8Shown = "caf\xef\xbf\xbd \xef\xbf\xbd!";

TEST(Render, FailureLeavesThePartialPageAndAnEscapedComment) {
  httpserver::ResponseWriter w;
  render(w, 422, "vault", [](html::Builder& b) -> base::Status {
    b.open("p").text("partial");
    return base::Fail(base::Error::New("bad --> <script>x</script>"));
  });
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  // What the view wrote before it failed stays, with the p left open. The error's own "-->" has to
  // arrive as "--&gt;", or it would end the comment early and the script after it would be live
  // markup.
  EXPECT_EQ(w.body(), "<p>partial<!-- render vault: bad --&gt; &lt;script&gt;x&lt;/script&gt; -->");

  httpserver::ResponseWriter t;
  render(t, 200, "run", [](html::Builder& b) -> base::Status {
    b.open("div");
    // The view still returns success, so the failure has to come from the builder itself. render
    // must look at both the returned status and the builder's error.
    b.close("p");  // a programming error in a view
    return {};
  });
  EXPECT_EQ(t.status(), 200);
  EXPECT_EQ(t.body(), "<div><!-- render run: html: closing &lt;p&gt; but &lt;div&gt; is open -->");
}

// Keeps only the body; the status and headers are covered by the Render test.
std::string renderToString(const viewFunc& view) {
  httpserver::ResponseWriter w;
  render(w, 200, "page", view);
  return w.body();
}

TEST(HostilePages, EveryPageEscapesItsValues) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;
  const std::vector<std::string> layoutScripts = {"/static/vendor/htmx.min.js", "/static/console.js"};

  // The run page: running (a flow in progress) and ended (with members and
  // an output holding "</script>").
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
  // The part after "studio:" is expected as the last path segment of a link,
  // "/studio/javascript:alert%281%29", so the script address never stands at the start of the
  // href.
  r.ChatKey = "studio:" + kJsLink;
  r.EventSeq = 3;
  {
    runPageData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "\" onmouseover=\"x";
    d.meta.AutoRefresh = true;
    d.Run = viewRun(r, r.StartedAt);
    html::testing::CheckedDoc doc;
    doc.name = "run-running.html";
    doc.html = renderToString([&](html::Builder& b) { return runPageView(b, d); });
    // These are the strings as a reader sees them after parsing, so they hold raw markup. "member
    // 1/2" comes from MemberOrder and MemberTotal, and the arrow joins the two Refs.
    doc.texts = {"</pre>" + kScript + kBadUTF8Shown, "member 1/2 \u2014 " + kScript, kScript + " \u2192 a/b"};
    doc.attrs = {{"href", "/studio/javascript:alert%281%29"}};
    doc.scripts = layoutScripts;
    doc.scripts.push_back("/static/run.js");
    docs.push_back(doc);
  }
  {
    // The same record moves on from running to failed, so the values set for the first page are
    // still in it.
    r.State = "failed";
    r.EndedAt = r.StartedAt;
    r.ErrMsg = kScript + kBadUTF8;
    r.Members = {{1, kScript, false, std::nullopt, "</td>" + kScript}};
    r.Output = base::Json{{"html", "</script>" + kScript}, {"bad", kBadUTF8}};
    runPageData d;
    d.meta.Title = pageTitle("run");
    d.Run = viewRun(r, r.StartedAt);
    html::testing::CheckedDoc doc;
    doc.name = "run-ended.html";
    doc.html = renderToString([&](html::Builder& b) { return runPageView(b, d); });
    doc.texts = {kScript + kBadUTF8Shown, "</td>" + kScript, "\"html\": \"</script>" + kScript + "\"", "\\ufffd"};
    doc.scripts = layoutScripts;
    docs.push_back(doc);
  }

  // The layout with every navigation key, a refresh address and a hostile
  // title, around a page of hostile text.
  {
    pageMeta m;
    m.Title = kScript;
    // Browsers drop leading spaces and tabs inside an address, so this one would run as
    // "javascript:" although a plain prefix test misses it.
    m.RefreshURL = " java\tscript:alert(1)";
    m.Active = "vault";
    html::testing::CheckedDoc doc;
    doc.name = "layout.html";
    doc.html = renderToString([&](html::Builder& b) {
      layoutHead(b, m);
      flashBanners(b, kScript, kBadUTF8);
      b.script_json("data", base::Json{{"v", "</script>" + kScript}});
      layoutFoot(b);
      return base::Status{};
    });
    doc.texts = {kScript, kBadUTF8Shown};
    doc.scripts = layoutScripts;
    // The block must parse back to the very value given to script_json, although that value holds
    // "</script>".
    doc.json = {{"data", {{"v", "</script>" + kScript}}}};
    docs.push_back(doc);
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

TEST(HostilePages, StreamFramesCarryValidJSON) {
  ServedConsole c{Deps{}};
  auto r = c.store().begin("run", {"x"}, {}, "x", "", {});
  c.store().appendEvent(r->ID, "token", kBadUTF8 + "</script>", "");
  // The run is finished before the fetch, so the reply is the recorded token followed by the done
  // frame, and the stream ends.
  c.store().finish(r->ID, [](runRecord& rec) { rec.State = "succeeded"; });
  auto a = c.fetch("GET", "/runs/1/events");
  EXPECT_EQ(a.body,
            "event: token\ndata: {\"seq\":1,\"kind\":\"token\",\"text\":\"caf\\ufffd \\ufffd!\\u003c/script\\u003e\"}\n\n"
            "event: done\ndata: {\"state\":\"done\"}\n\n");
}

}  // namespace
}  // namespace qelconsole
