// The home, library, flows builder, agent and store pages rendered with
// hostile values and read back with an HTML parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/library/library_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

// Fills page data with script markup and script links, renders each view to a string and gathers
// the results in docs with the text and attributes a parser should read back. The parser runs
// once, at the end, over the whole list, while the plain string searches look at the document
// pushed last. One agentRow, shared and removed, feeds the library, compose and agent pages.
TEST(HostilePages, LibraryPages) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;
  agentRow row;
  // The quote and bracket would end an attribute and its tag if the id were written unescaped.
  row.ID = "\"><x";
  row.Ref = kScript;
  row.Name = kScript;
  row.Owner = kScript;
  row.Description = kScript;
  row.Shared = true;
  row.Removed = true;
  row.SharedBy = kScript;
  {
    homeData d;
    d.meta.Title = "orvel-store";
    d.FlashErr = kScript;
    d.UpdateBanner = kScript;
    // The state carries its own quote and a second attribute, so writing it raw into a tag would
    // add x to that tag.
    d.Recent = {{kScript, kScript, "running\" x=\"", kJsLink, 3}};
    docs.push_back(
        doc("home.html", renderToString([&](html::Builder& b) { return homeView(b, d); }), {kScript}, {{"href", "#"}}));
  }
  {
    libraryData d;
    d.meta.Title = "library";
    d.Agents = 1;
    d.Cards =
        std::make_shared<const html::Fragment>(html::Builder::Keep([&](html::Builder& b) { agentCards(b, {row}); }));
    d.FlowForm = true;
    docs.push_back(doc("library.html", renderToString([&](html::Builder& b) { return libraryView(b, d); }),
                       {kScript, kScript + " stopped sharing this agent; it was switched off."},
                       {{"data-confirm", "Remove " + kScript + "?"}, {"title", kScript}}));
    // The same d is used again, so the compose page is rendered from the library page's data with
    // only these fields changed.
    d.Agents = 2;
    d.EligibleScript = std::make_shared<const html::Fragment>(html::Builder::Keep([&](html::Builder& b) {
      composeScript(b, {row, row});
    }));
    docs.push_back(doc("compose.html", renderToString([&](html::Builder& b) { return composeView(b, d); }), {}));
    // These expectations are set on the stored document because the doc call above takes only text
    // and attributes.
    docs.back().scripts.push_back("/static/compose.js");
    docs.back().json = base::Json{{"compose-agents", composeAgentsJSON({row, row})}};
  }
  {
    agentDetailData d;
    d.Agent = row;
    // The shared row is marked removed for the library card; this page shows an agent that is
    // still there.
    d.Agent.Removed = false;
    d.Inputs = {{kScript, kScript, true, kScript, kJsLink}};
    d.LLMDeclared = true;
    d.WantsMemory = true;
    d.WebURL = "https://store.example/agents/" + kScript;
    docs.push_back(
        doc("agent.html", renderToString([&](html::Builder& b) { return agentDetailView(b, d); }), {kScript}));
    // The input's last value is a script link, so the page must leave out the hint that would have
    // offered it.
    EXPECT_EQ(docs.back().html.find("where to get"), std::string::npos);
    EXPECT_NE(docs.back().html.find("rel=\"noopener noreferrer\""), std::string::npos);
  }
  {
    storeData d;
    d.Query = kScript;
    // For a row that isn't installed, storeView joins this into "javascript:/agents/..." and must
    // fall back to the plain name.
    d.WebBase = "javascript:";
    storeRow sr;
    sr.Ref = kScript;
    sr.Name = kScript;
    sr.Description = kScript;
    d.Rows = {sr};
    docs.push_back(doc("store.html", renderToString([&](html::Builder& b) { return storeView(b, d); }), {kScript},
                       {{"value", kScript}}));
    EXPECT_EQ(docs.back().html.find("href=\"javascript"), std::string::npos);
  }
  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
