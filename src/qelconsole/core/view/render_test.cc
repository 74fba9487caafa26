// render, and the page layout rendered with hostile values and read back
// with an HTML parser (each page's own render is in its group's
// _view_test.cc).
#include "qelconsole/core/view/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(Render, FailureLeavesThePartialPageAndAnEscapedComment) {
  httpserver::ResponseWriter w;
  render(w, 422, "vault", [](html::Builder& b) -> base::Status {
    b.open("p").text("partial");
    return base::Fail(base::Error::New("bad --> <script>x</script>"));
  });
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), "<p>partial<!-- render vault: bad --&gt; &lt;script&gt;x&lt;/script&gt; -->");

  httpserver::ResponseWriter t;
  render(t, 200, "run", [](html::Builder& b) -> base::Status {
    b.open("div");
    b.close("p");  // a programming error in a view
    return {};
  });
  EXPECT_EQ(t.status(), 200);
  EXPECT_EQ(t.body(), "<div><!-- render run: html: closing &lt;p&gt; but &lt;div&gt; is open -->");
}

TEST(HostilePages, Layout) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  // The layout with every navigation key, a refresh address and a hostile
  // title, around a page of hostile text.
  {
    pageMeta m;
    m.Title = kScript;
    m.RefreshURL = " java\tscript:alert(1)";
    m.Active = "vault";
    docs.push_back(doc("layout.html", renderToString([&](html::Builder& b) {
                         layoutHead(b, m);
                         flashBanners(b, kScript, kBadUTF8);
                         b.script_json("data", base::Json{{"v", "</script>" + kScript}});
                         layoutFoot(b);
                         return base::Status{};
                       }),
                       {kScript, kBadUTF8Shown}));
    docs.back().json = {{"data", {{"v", "</script>" + kScript}}}};
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
