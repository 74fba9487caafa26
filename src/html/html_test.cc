/*
 * Pins down the markup that SafeURL, Escape and Builder produce for hostile or malformed input.
 * Most tests compare whole output strings, so a change in attribute order, entity spelling or
 * quoting makes them fail. Others follow the stack of open elements: which close is refused, what
 * a scoped el closes at the end of its block, and what a kept fragment leaves open in the page
 * that takes it in. The parser test hands a built page to CheckDocuments and then a hand-written
 * bad page, to show that the checker does report problems.
 */
#include "html/html.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "html/html_testing.h"
#include "testsupport/files_testing.h"

namespace html {
namespace {

// A refused address becomes "#"; an accepted one comes back byte for byte, with its case, blanks
// and tabs. Blanks and control characters do not hide a scheme: "java\tscript:" is refused and
// "ht\ttps:" passes. A colon after a slash starts no scheme, so "/path:with:colons" is kept.
TEST(SafeURL, KeepsOnlyWebAndRelativeAddresses) {
  const char* cases[][2] = {
      {"/runs/1", "/runs/1"},
      {"runs/1?a=b#c", "runs/1?a=b#c"},
      {"https://example.com/x", "https://example.com/x"},
      {"HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"//cdn.example.com/x", "//cdn.example.com/x"},
      {"?q=1", "?q=1"},
      {"", ""},
      {"javascript:alert(1)", "#"},
      {"JavaScript:alert(1)", "#"},
      {"  javascript:alert(1)", "#"},
      {"java\tscript:alert(1)", "#"},
      {"java\nscript:alert(1)", "#"},
      {"\x01javascript:alert(1)", "#"},
      {"data:text/html,<script>", "#"},
      {"vbscript:x", "#"},
      {"file:///etc/passwd", "#"},
      {"a b:c", "#"},
      {"/path:with:colons", "/path:with:colons"},
      {" https://x/ ", " https://x/ "},
      {"ht\ttps://x", "ht\ttps://x"},
      {"MailTo:x", "MailTo:x"},
      {"httpx:y", "#"},
      {"\tjava\r\nscript:x", "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(c[0]), c[1]) << c[0];
}

TEST(Escape, PlainRunsAndEverythingElse) {
  // The row with a NUL gives its length of 3, since a bare literal would end after the x. NUL and
  // invalid UTF-8 become U+FFFD, one for each bad byte: e6 97 is the start of a three-byte
  // character that never ends and yields two.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {std::string("x\0y", 3), "x\xef\xbf\xbdy"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5"},
      {"cut \xe6\x97 end", "cut \xef\xbf\xbd\xef\xbf\xbd end"},
      {"&&<<", "&amp;&amp;&lt;&lt;"},
      {"tail\xff", "tail\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Escape(in), want) << in;
}

TEST(Builder, EscapesValuesWhereverTheyGo) {
  Builder b;
  // The href value is judged as an address and replaced, while title is only escaped: its first
  // quote turns into &#34; and so cannot end the attribute.
  b.open("a", {{"href", "javascript:alert(1)"}, {"title", "\"><script>x</script>"}, {"class", "c"}});
  b.text("<b>&'\"\xff\xfe");
  b.close("a");
  EXPECT_EQ(b.str(),
            "<a href=\"#\" title=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\" class=\"c\">"
            "&lt;b&gt;&amp;&#39;&#34;\xef\xbf\xbd\xef\xbf\xbd</a>");
  Builder f;
  // A true flag is written as a bare name, and a false one leaves no trace in the tag.
  f.open("input", {{"name", "x"}, Attr::Flag("required", true), Attr::Flag("disabled", false)});
  EXPECT_EQ(f.str(), "<input name=\"x\" required>");
  EXPECT_TRUE(f.open_elements().empty());  // void: nothing to close
}

TEST(Builder, ScriptJSONCannotEndTheElement) {
  Builder b;
  b.script_json("data", base::Json{{"t", "</script><script>alert(1)</script>\xe2\x80\xa8&"}, {"bad", "\xff"}});
  EXPECT_EQ(b.str(),
            "<script type=\"application/json\" id=\"data\">"
            "{\"bad\":\"\\ufffd\",\"t\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"
            "\\u2028\\u0026\"}</script>");
}

TEST(Builder, CommentCannotBeClosedByItsText) {
  Builder b;
  // HTML parsers also end a comment at "--!>", so both endings are tried; escaping the ">" defuses
  // the two alike.
  b.comment("render run: oops --> <script>alert(1)</script> --!>");
  EXPECT_EQ(b.str(), "<!-- render run: oops --&gt; &lt;script&gt;alert(1)&lt;/script&gt; --!&gt; -->");
}

TEST(Builder, MismatchedCloseIsAProgrammingError) {
  Builder b;
  b.open("div");
  b.open("p");
  // The refused close must leave the stack as it was, or the closes on the next line would fail.
  EXPECT_THROW(b.close("div"), std::logic_error);
  b.close("p").close("div");
  EXPECT_THROW(b.close("div"), std::logic_error);
  {
    // The section is closed when s goes out of scope, so the block has to end before the output is
    // compared.
    auto s = b.el("section");
    b.text("x");
  }
  EXPECT_EQ(b.str(), "<div><p></p></div><section>x</section>");
}

TEST(Builder, KeptFragmentWritesTheSameMarkupAgain) {
  auto write = [](Builder& b) {
    auto card = b.el("div", {{"class", "card"}, {"data-name", "<x>"}});
    b.elem("a", {{"href", "javascript:alert(1)"}}, "a & b");
  };
  Fragment kept = Builder::Keep(write);
  Builder fresh;
  write(fresh);
  EXPECT_EQ(kept.str(), fresh.str());

  Builder page;
  {
    auto main = page.el("main");
    // Inserting twice shows that a fragment is not used up by its first insertion.
    page.insert(kept).insert(kept);
  }
  EXPECT_EQ(page.str(), "<main>" + fresh.str() + fresh.str() + "</main>");
  EXPECT_TRUE(page.open_elements().empty());

  // A fragment closes what it opens, and cannot close what the page opened.
  EXPECT_THROW(Builder::Keep([](Builder& b) { b.open("div"); }), std::logic_error);
  EXPECT_THROW(Builder::Keep([](Builder& b) { b.close("div"); }), std::logic_error);
  EXPECT_TRUE(Fragment().empty());
}

TEST(Builder, AKeptPageStartLeavesItsElementsOpenWhereItIsInserted) {
  auto write = [](Builder& b) {
    b.open("html").open("body", {{"class", "<x>"}});
    b.elem("a", {{"href", "javascript:alert(1)"}}, "a & b");
    b.open("main");
  };
  // Unlike Keep, KeepStart accepts a writer that returns with elements still open, and the
  // fragment lists them from the outermost inwards.
  Fragment start = Builder::KeepStart(write);
  Builder fresh;
  write(fresh);
  EXPECT_EQ(start.str(), fresh.str());
  EXPECT_EQ(start.open_elements(), (std::vector<std::string_view>{"html", "body", "main"}));

  Builder page;
  page.open("div");
  page.insert(start);
  // The fragment's open elements are stacked on top of the page's own div, so that div can be
  // closed only after them.
  EXPECT_EQ(page.open_elements(), (std::vector<std::string_view>{"div", "html", "body", "main"}));
  // What it left open is closed in the page, innermost first.
  EXPECT_THROW(page.close("body"), std::logic_error);
  page.text("x").close("main").close("body").close("html").close("div");
  EXPECT_EQ(page.str(), "<div>" + fresh.str() + "x</main></body></html></div>");
  EXPECT_TRUE(page.open_elements().empty());
  // A start that closes what is not its own is still refused.
  EXPECT_THROW(Builder::KeepStart([](Builder& b) { b.close("div"); }), std::logic_error);
  EXPECT_TRUE(Builder::Keep([](Builder& b) { b.text("x"); }).open_elements().empty());
}

TEST(Builder, IconChecksNamesAndEscapesValues) {
  Builder b;
  b.icon({{"path", {{"d", "M1 1\"/><script>x</script>"}}}, {"circle", {{"cx", "12"}, {"cy", "12"}, {"r", "3"}}}},
         "icon \"x");
  EXPECT_EQ(b.str(),
            "<svg class=\"icon &#34;x\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
            "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
            "aria-hidden=\"true\" focusable=\"false\"><path d=\"M1 1&#34;/&gt;&lt;script&gt;x&lt;/script&gt;\"></path>"
            "<circle cx=\"12\" cy=\"12\" r=\"3\"></circle></svg>");
  // Nothing but geometry: no script element, no handler, no link.
  const std::vector<IconShape> refused[] = {
      {{"script", {}}},        {{"path", {{"onload", "x()"}}}}, {{"path", {{"href", "javascript:x"}}}},
      {{"foreignObject", {}}}, {{"path", {{"style", "x"}}}},
  };
  for (const auto& shapes : refused) {
    Builder r;
    // The output must still be empty after the throw: a shape is refused before the svg tag is
    // written, so a caller that catches the error has no half-finished icon in its page.
    EXPECT_THROW(r.icon(shapes), std::logic_error) << shapes.front().element;
    EXPECT_EQ(r.str(), "");
  }
}

TEST(Builder, ParserSeesValuesAsText) {
  testsupport::TempDir dir;
  const std::string hostile = "<script>alert(1)</script>";
  Builder b;
  b.doctype();
  {
    auto h = b.el("html");
    {
      auto head = b.el("head");
      b.refresh(4, "javascript:alert(1)");
      b.elem("title", hostile);
      b.script_src("/static/x.js", true);
    }
    auto body = b.el("body");
    b.open("a", {{"href", " java\tscript:alert(1)"}}).text(hostile).close("a");
    b.open("textarea", {{"name", "t"}}).text("</textarea>" + hostile).close("textarea");
    b.script_json("d", base::Json{{"v", "</script>" + hostile}});
    b.comment("--> " + hostile);
    // The byte c3 needs a continuation byte and 28 is "(", so c3 alone is replaced and the
    // parenthesis survives, as the expected text below shows.
    b.open("p").text("bad \xc3\x28 byte").close("p");
  }
  testing::CheckedDoc doc;
  doc.name = "doc.html";
  doc.html = b.str();
  doc.texts = {hostile, "</textarea>" + hostile, "bad \xef\xbf\xbd( byte"};
  doc.attrs = {{"href", "#"}};
  doc.scripts = {"/static/x.js"};
  doc.json = {{"d", {{"v", "</script>" + hostile}}}};
  EXPECT_EQ(testing::CheckDocuments(dir.path(), {doc}), std::vector<std::string>{});

  // The checker itself catches what the builder prevents.
  testing::CheckedDoc raw = doc;
  raw.name = "raw.html";
  raw.html = "<!DOCTYPE html><html><body><a href=\"javascript:x\" onclick=\"y\">" + hostile + "</a></body></html>";
  // The raw page holds no JSON script, so that expectation is dropped rather than counted among
  // the problems.
  raw.json = base::Json::object();
  auto problems = testing::CheckDocuments(dir.path(), {raw});
  EXPECT_GE(problems.size(), 3u);
}

}  // namespace
}  // namespace html
