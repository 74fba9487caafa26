// render, and the page layout rendered with hostile values and read back
// with an HTML parser (each page's own render is in its group's
// _view_test.cc).
#include "qelconsole/core/view/render.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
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

// The head of a page is the same whichever heads the thread made before:
// each made first on a thread of its own, then on one thread in turns,
// again, and after more others than a thread keeps.
TEST(Render, AKeptLayoutHeadIsTheHeadItsMetaMakes) {
  std::vector<std::pair<pageMeta, headExtras>> heads;
  for (std::string active : {"home", "library", "vault"}) heads.push_back({{"t", false, "", active}, {}});
  heads.push_back({{kScript, false, "", "library"}, {}});
  heads.push_back({{"t", true, "", "library"}, {}});
  heads.push_back({{"t", true, "", "library"}, {{}, true}});
  heads.push_back({{"t", false, "/runs/1", "library"}, {}});
  heads.push_back({{"t", false, "", "library"}, {{"/static/run.js"}, false}});
  heads.push_back({{"t", false, "", "library"}, {{"/static/run.js", "/static/chat.js"}, false}});
  heads.push_back({{"u", false, "", "library"}, {}});
  auto headOf = [](const pageMeta& m, const headExtras& e) {
    html::Builder b;
    layoutHead(b, m, e);
    EXPECT_EQ(b.open_elements(), (std::vector<std::string_view>{"html", "body", "main"}));
    return b.str();
  };
  std::vector<std::string> first;
  for (const auto& [m, e] : heads) {
    std::string made;
    std::thread([&, m = m, e = e] { made = headOf(m, e); }).join();
    first.push_back(made);
  }
  for (size_t i = 1; i < first.size(); i++) EXPECT_NE(first[i], first[i - 1]) << i;
  for (int pass = 0; pass < 3; pass++) {
    for (size_t i = 0; i < heads.size(); i++) {
      size_t k = pass == 1 ? heads.size() - 1 - i : i;
      EXPECT_EQ(headOf(heads[k].first, heads[k].second), first[k]) << pass << " " << k;
      EXPECT_EQ(headOf(heads[k].first, heads[k].second), first[k]) << pass << " " << k;
    }
  }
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
