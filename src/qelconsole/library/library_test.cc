// The everyday pages: row builders, texts, and the pages over real HTTP
// with stand-in installs and store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/update/update.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/library/library_internal.h"
#include "qelconsole/updates/updates_deps.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

// Checks the everyday pages at two levels: the text helpers and row builders are called directly,
// and whole pages are requested from a ServedConsole whose dependencies are lambdas over a Fake.
// Those lambdas read the Fake when a request comes, so a test can change the installed agents or
// make the search fail between two fetches, and read back what the console asked for. The served
// tests declare the temporary home first, then the Fake, then the console, so the console is
// destroyed before the state its lambdas point to. This helper fills just the manifest fields by
// which the tests look agents up and compare versions.
qel::InstalledAgent installed(std::string id, std::string ref, std::string version = "1.0.0") {
  qel::InstalledAgent a;
  a.Manifest.AgentID = id;
  a.Manifest.Ref = ref;
  a.Manifest.Version = version;
  return a;
}

TEST(PageTexts, Table) {
  EXPECT_EQ(avatarSeed(""), 61);
  // 251 is used again below as a hue: it rounds to step 25, so an avatar named "abc" gets hue-25.
  EXPECT_EQ(avatarSeed("abc"), 251);
  // The avatar's letter is the first character, not the first byte.
  for (auto [name, letter] : std::vector<std::pair<std::string, std::string>>{{"pdf-summarizer", "p"},
                                                                              {"\u00e9t\u00e9", "\u00e9"},
                                                                              {"\u65e5\u672c", "\u65e5"},
                                                                              {"\U0001F600x", "\U0001F600"},
                                                                              {"", "?"},
                                                                              {"\xff\xfe"
                                                                               "ab",
                                                                               "?"}}) {
    EXPECT_EQ(avatarLetter(name), letter) << name;
  }
  // The hue in steps of 10 degrees, rounded; every seed gets a class.
  EXPECT_EQ(hueClass(0), "hue-0");
  EXPECT_EQ(hueClass(4), "hue-0");
  // 4 and 5 are the two sides of a rounding border: 4 falls to step 0 and 5 rises to step 1.
  EXPECT_EQ(hueClass(5), "hue-1");
  EXPECT_EQ(hueClass(251), "hue-25");
  // 355 rounds up to step 36, which is 360 degrees and so the same hue as 0. It wraps to hue-0,
  // because the classes end at 35.
  EXPECT_EQ(hueClass(355), "hue-0");
  EXPECT_EQ(hueClass(359), "hue-0");
  EXPECT_EQ(hueClass(344), "hue-34");
  EXPECT_EQ(clampText(std::string(160, 'a'), 160), std::string(160, 'a'));
  // The limit counts the kept text without the ellipsis: 161 characters become 160 plus one, while
  // exactly 160 pass unchanged.
  EXPECT_EQ(clampText(std::string(161, 'a'), 160), std::string(160, 'a') + "\u2026");
  // The outer spaces go before counting, and characters are counted, not bytes: of three two-byte
  // letters, a limit of 2 keeps two letters, which are four bytes.
  EXPECT_EQ(clampText("  \u00e9\u00e9\u00e9 ", 2), "\u00e9\u00e9\u2026");
  // The first three characters are "ab " with a trailing space; the second trim removes it, so no
  // gap stands before the ellipsis.
  EXPECT_EQ(clampText("ab cd", 3), "ab\u2026");
  EXPECT_EQ(flashURL("/store", "a b&c"), "/store?flash=a+b%26c");
  // An address that already has a query is continued with "&" instead of "?", and the empty flash
  // text adds no parameter of its own.
  EXPECT_EQ(flashURL("/store?q=x", "", "e"), "/store?q=x&flasherr=e");
  EXPECT_EQ(flowMembersQuery({}), "");
  // Unescaped, the "&" would split one ref into two parameters and the "#" would end the query.
  EXPECT_EQ(flowMembersQuery({"a&b", "c#d", "o/n", "x y"}), "members=a%26b&members=c%23d&members=o%2Fn&members=x+y");
  // No agents must still give a JSON array, not null, so that a reader can loop over it without a
  // special case.
  EXPECT_EQ(base::Marshal(composeAgentsJSON({})), "[]");
  agentRow r;
  r.ID = "i";
  r.Name = "n";
  r.Ref = "o/n";
  r.InputType = "text";
  r.OutputType = "audio";
  r.OutputFormat = "wav";
  // The text is compared whole, so the order of the keys counts too; they come out alphabetically.
  EXPECT_EQ(
      base::Marshal(composeAgentsJSON({r})),
      "[{\"id\":\"i\",\"inType\":\"text\",\"name\":\"n\",\"outFmt\":\"wav\",\"outType\":\"audio\",\"ref\":\"o/n\"}]");
  struct Link {
    const char* url;
    bool ok;
  };
  // The scheme is compared without regard to case, and an address without one passes. In
  // "docs/a:b" the colon comes after a slash, so it ends no scheme; the space before "data:" does
  // not hide that one.
  for (auto [url, ok] : std::vector<Link>{{"https://x.example/k", true},
                                          {"HTTP://x", true},
                                          {"/vault", true},
                                          {"docs/a:b", true},
                                          {"javascript:alert(1)", false},
                                          {" data:text/html,x", false},
                                          {"mailto:a@b", false}}) {
    EXPECT_EQ(linkAllowed(url), ok) << url;
  }
}

TEST(PageRows, AgentsCardsInputs) {
  // A ref without a slash has no owner part, so all of it becomes the name. With an empty ref the
  // agent ID takes its place, so a row still has something to show.
  auto a = installed("id-1", "solo", "");
  agentRow row = buildAgentRow(a);
  EXPECT_EQ(row.Owner, "");
  EXPECT_EQ(row.Name, "solo");
  EXPECT_EQ(row.InputType, "text");
  EXPECT_EQ(row.OutputType, "text");
  EXPECT_EQ(buildAgentRow(installed("id-2", "")).Name, "id-2");

  manifest::Manifest m;
  m.Inputs.Properties = {{"b", {}}, {"a", {}}, {"k", {}}};
  m.Inputs.Properties["k"].Resource = "api_secret";
  // "ghost" is required but has no property, so it yields no row: three inputs, not four. The
  // required "k" moves ahead of the optional ones, which follow by name.
  m.Inputs.Required = {"ghost", "k"};
  auto ins = detailInputs(&m);
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0].Name, "k");
  // The kind shown is the property's resource when it has one, and "text" otherwise, as for "a"
  // below.
  EXPECT_EQ(ins[0].Type, "api_secret");
  EXPECT_TRUE(ins[0].Required);
  EXPECT_EQ(ins[1].Name, "a");
  EXPECT_EQ(ins[1].Type, "text");
  EXPECT_FALSE(ins[1].Required);
  EXPECT_TRUE(detailInputs(nullptr).empty());

  runRecord flow;
  flow.Kind = "flow";
  flow.Refs = {"a&b", "c d"};
  flow.State = "running";
  auto card = recentCard(flow);
  EXPECT_EQ(card.Title, "Flow");
  // The same refs appear twice on a card: as they are in the subtitle, where the HTML builder
  // escapes them later, and query-escaped in the chat link.
  EXPECT_EQ(card.Sub, "a&b \u2192 c d");
  EXPECT_EQ(card.ChatURL, "/flows/chat?members=a%26b&members=c+d");
  runRecord run;
  run.Kind = "run";
  run.Refs = {"o/n"};
  run.Prompt = std::string(81, 'p');
  auto c2 = recentCard(run);
  // The slash of the ref is escaped so that "o/n" stays a single path segment; as a plain slash it
  // would make two.
  EXPECT_EQ(c2.ChatURL, "/agents/o%2Fn/chat");
  EXPECT_EQ(c2.Sub, std::string(80, 'p') + "\u2026");
}

// In-memory installs and store. `agents` and `searchFails` steer the answers, while `lastSearch`
// and `removed` record what the console asked for.
struct Fake {
  std::vector<qel::InstalledAgent> agents;
  bool searchFails = false;
  qel::SearchOptions lastSearch;
  std::vector<std::string> removed;
  // Several of the lambdas hold `this`, so the Fake must stay in place and outlive each console
  // built from the result.
  DepsOf<RunDeps, StoreDeps, UpdateDeps> deps() {
    DepsOf<RunDeps, StoreDeps, UpdateDeps> d;
    // The home page's banner asks for the release list: none here.
    d.Releases = [](const base::Context&) -> base::Result<qel::FetchedReleases> {
      return base::Fail(base::Error::New("qel: no releases published yet"));
    };
    d.ListInstalled = [this] { return base::Result<std::vector<qel::InstalledAgent>>(agents); };
    d.Resolve = [this](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      for (const auto& a : agents) {
        // Either the ID or the ref finds an agent, so the tests can address "id-a" and "acme/a"
        // interchangeably in page paths.
        if (a.Manifest.AgentID == ref || a.Manifest.Ref == ref) return a;
      }
      return base::Fail(base::Error::New("qel: agent not installed"));
    };
    d.Remove = [this](const std::string& id) -> base::Result<qel::InstalledAgent> {
      for (auto it = agents.begin(); it != agents.end(); ++it) {
        if (it->Manifest.AgentID == id) {
          // The copy has to come before the erase, which invalidates the iterator; nothing touches
          // `it` afterwards.
          auto a = *it;
          agents.erase(it);
          removed.push_back(id);
          return a;
        }
      }
      return base::Fail(base::Error::New("qel: agent not installed"));
    };
    d.ServerURL = [] { return std::string(" https://store.example/ "); };
    d.Search = [this](const base::Context&, const qel::SearchOptions& o) -> base::Result<std::vector<qel::Agent>> {
      // Recorded before the failure check, so a search that fails is remembered as well.
      lastSearch = o;
      if (searchFails) return base::Fail(base::Error::New("dial tcp: refused"));
      // One result for each case of a store row: installed with an equal version, installed with a
      // different one, hardly any fields set, and not installed with a single download and a
      // description one character over the limit.
      qel::Agent same, newer, blank, other;
      same.AgentID = "s1";
      same.Ref = "acme/same";
      same.Slug = "same";
      same.Version = "1.0.0";
      newer.AgentID = "s2";
      newer.Ref = "acme/newer";
      newer.Slug = "newer";
      newer.Version = "1.0";  // same release written shorter: counts as different
      blank.AgentID = "s3";
      blank.Ref = "acme/blank";
      other.AgentID = "s4";
      other.Ref = "acme/other";
      other.Downloads = 1;
      other.Description = std::string(161, 'd');
      return std::vector<qel::Agent>{same, newer, blank, other};
    };
    d.Install = [](const base::Context&, const std::string& ref) -> base::Result<qel::InstallResult> {
      if (ref == "bad/ref") return base::Fail(base::Error::New("qel: agent not found"));
      qel::InstallResult r;
      r.Manifest.Ref = ref;
      // Just this ref reports an upgrade, which turns the flash text from "installed" into
      // "updated" in the install cases.
      r.Upgraded = ref == "acme/newer";
      return r;
    };
    return d;
  }
};

TEST(Pages, HomeLibraryCompose) {
  testsupport::TempHome home;
  Fake f;
  // A single agent is one short of a flow, so the first half of the test sees the library and the
  // flows page without the builder.
  f.agents = {installed("id-a", "acme/a")};
  ServedConsole c{f.deps()};
  auto h = c.fetch("GET", "/");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body.find("Recent runs"), std::string::npos);
  // Only Studio runs among the six newest: still no section.
  auto r = c.store().begin("run", {"acme/a"}, {}, "id-a", "old", {});
  c.store().finish(r->ID, [](runRecord&) {});
  // Exactly six newer runs are needed: with five, the ordinary run begun above would still be
  // among the newest six and bring the section up.
  for (int i = 0; i < 6; i++) {
    auto s = c.store().begin("run", {"x"}, {}, "studio:p", "t", {});
    c.store().finish(s->ID, [](runRecord&) {});
  }
  EXPECT_EQ(c.fetch("GET", "/").body.find("Recent runs"), std::string::npos);
  // Begun last, so it is the newest run and gets a card although the others are Studio runs. It is
  // fetched while still running, and finished further down.
  auto t = c.store().begin("run", {"acme/a"}, {}, "id-a", "hello there", {});
  auto withCard = c.fetch("GET", "/").body;
  EXPECT_NE(withCard.find("Recent runs"), std::string::npos);
  EXPECT_NE(withCard.find("href=\"/agents/acme%2Fa/chat\""), std::string::npos);
  EXPECT_NE(withCard.find("1 agent installed"), std::string::npos);
  c.store().finish(t->ID, [](runRecord&) {});

  EXPECT_EQ(c.fetch("GET", "/library").body.find("Build a flow"), std::string::npos);
  auto one = c.fetch("GET", "/flows/new").body;
  EXPECT_NE(one.find("Install at least two agents"), std::string::npos);
  // Below two agents the JSON list is left out together with the builder, not merely hidden.
  EXPECT_EQ(one.find("compose-agents"), std::string::npos);
  // The console is already serving; its next call of ListInstalled copies the longer vector, so no
  // restart is needed.
  f.agents.push_back(installed("id-b", "acme/b"));
  auto lib = c.fetch("GET", "/library").body;
  EXPECT_NE(lib.find("Build a flow"), std::string::npos);
  auto two = c.fetch("GET", "/flows/new").body;
  EXPECT_NE(two.find("id=\"compose-agents\""), std::string::npos);
  EXPECT_NE(two.find("/static/compose.js"), std::string::npos);
}

// The library page's cards and the flows builder's list are kept for one
// installed list: the same list gives the same page, a new one (another
// serial) a page made afresh, and a kept page equals one made from rows.
TEST(Pages, KeptMarkupFollowsTheInstalledList) {
  testsupport::TempHome home;
  Fake f;
  qel::InstalledList current({installed("id-a", "acme/alpha"), installed("id-b", "acme/beta")});
  auto d = f.deps();
  // Replaces the Fake's answer, which is a plain vector, by one list object that stays the same
  // until the test assigns another. It is captured by reference, so assigning `current` changes
  // the next answer.
  d.ListInstalled = [&] { return base::Result<qel::InstalledList>(current); };
  ServedConsole c{d};
  // Makes the expected markup from rows built on the spot, without going through the pages. Both
  // writers have the same signature, so one function pointer serves for the cards and for the
  // script.
  auto fresh = [&](const qel::InstalledList& list, void (*write)(html::Builder&, const std::vector<agentRow>&)) {
    std::vector<agentRow> rows;
    for (const auto& a : list) rows.push_back(buildAgentRow(a));
    return html::Builder::Keep([&](html::Builder& b) { write(b, rows); }).str();
  };

  for (const char* path : {"/library", "/flows/new"}) {
    SCOPED_TRACE(path);
    // The pass for the previous path left three agents in the list, so each pass starts again from
    // two.
    current = qel::InstalledList({installed("id-a", "acme/alpha"), installed("id-b", "acme/beta")});
    auto first = c.fetch("GET", path);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(c.fetch("GET", path).body, first.body);
    auto want = std::string(path) == "/library" ? fresh(current, agentCards) : fresh(current, composeScript);
    // The kept markup is only a part of the page, with the layout around it, hence a search for it
    // and not a comparison of the whole body.
    EXPECT_NE(first.body.find(want), std::string::npos);

    // An upgrade and a new agent: a new list, whose page shows them.
    current = qel::InstalledList(
        {installed("id-a", "acme/alpha", "2.0.0"), installed("id-b", "acme/beta"), installed("id-c", "acme/gamma")});
    auto after = c.fetch("GET", path);
    EXPECT_NE(after.body, first.body);
    EXPECT_NE(after.body.find("gamma"), std::string::npos);
    // The expected markup must be made again from the new list; the old one lacks the third agent
    // and the new version.
    want = std::string(path) == "/library" ? fresh(current, agentCards) : fresh(current, composeScript);
    EXPECT_NE(after.body.find(want), std::string::npos);
  }
}

TEST(Pages, AgentPageAndRemove) {
  testsupport::TempHome home;
  Fake f;
  f.agents = {installed("id-a", "acme/a")};
  ServedConsole c{f.deps()};
  // The page of an unknown agent is a 404, while removing one, at the end of this test, redirects
  // to the library with an error text.
  EXPECT_EQ(c.fetch("GET", "/agents/nope").status, 404);
  auto page = c.fetch("GET", "/agents/acme%2Fa");
  EXPECT_EQ(page.status, 200);
  // The console's own path escapes the slash of the ref, but the store's address keeps it plain.
  EXPECT_NE(page.body.find("href=\"https://store.example/agents/acme/a\""), std::string::npos);
  EXPECT_NE(page.body.find("This agent takes a plain prompt."), std::string::npos);
  EXPECT_NE(page.body.find("<title>a \u2014 orvel-store</title>"), std::string::npos);

  // A running agent is not removed under its run.
  auto run = c.store().begin("run", {"id-a"}, {"id-a"}, "id-a", "p", {});
  // The run begun above is not finished until after this request; finishing it earlier would let
  // the removal through. It is the first run in this home, hence "#1" in the message.
  auto busy = c.fetch("POST", "/agents/acme%2Fa/remove");
  EXPECT_EQ(busy.status, 303);
  EXPECT_EQ(busy.header("Location"),
            flashURL("/library", "", "agent id-a is already running (run #1) \u2014 wait for it to finish"));
  // Checks that the refusal comes before the Remove dependency is called, not just that a message
  // is shown.
  EXPECT_TRUE(f.removed.empty());
  c.store().finish(run->ID, [](runRecord&) {});
  auto gone = c.fetch("POST", "/agents/id-a/remove");
  // The agent is addressed by its ID here, yet the message names its ref.
  EXPECT_EQ(gone.header("Location"), "/library?flash=removed+acme%2Fa");
  EXPECT_EQ(f.removed, std::vector<std::string>{"id-a"});
  auto again = c.fetch("POST", "/agents/id-a/remove");
  EXPECT_EQ(again.header("Location"), "/library?flasherr=qel%3A+agent+not+installed");
}

TEST(Pages, StoreAndInstall) {
  testsupport::TempHome home;
  Fake f;
  // These IDs differ from the store's "s1" and "s2", so only the refs can tell the page that the
  // two are installed.
  f.agents = {installed("local-same", "acme/same"), installed("local-newer", "acme/newer")};
  ServedConsole c{f.deps()};
  struct Sort {
    const char* q;
    const char* want;
  };
  // Only the exact lower-case "popular" changes the order; a missing, empty or differently written
  // value falls back to "new".
  for (auto [q, want] : std::vector<Sort>{{"/store", "new"},
                                          {"/store?sort=popular", "popular"},
                                          {"/store?sort=Popular", "new"},
                                          {"/store?sort=", "new"}}) {
    EXPECT_EQ(c.fetch("GET", q).status, 200) << q;
    EXPECT_EQ(f.lastSearch.Sort, want) << q;
    EXPECT_EQ(f.lastSearch.Limit, 60);
  }
  auto page = c.fetch("GET", "/store?q=+pdf+").body;
  // The plus signs decode to spaces, which are trimmed before the search.
  EXPECT_EQ(f.lastSearch.Query, "pdf");
  // The link has to carry the local ID, since the store's own ID "s1" names no installed agent.
  EXPECT_NE(page.find("href=\"/agents/local-same\">Open"), std::string::npos) << page;
  EXPECT_NE(page.find("update available"), std::string::npos);
  EXPECT_NE(page.find(">Update<"), std::string::npos);
  EXPECT_NE(page.find(std::string(160, 'd') + "\u2026"), std::string::npos);
  // The "<" right after the word rules out the plural "downloads".
  EXPECT_NE(page.find("1 download<"), std::string::npos);
  EXPECT_NE(page.find("href=\"https://store.example/agents/acme/other\""), std::string::npos);
  f.searchFails = true;
  auto off = c.fetch("GET", "/store");
  // A store that can't be reached is not an error of the page: it is still served, with the reason
  // in a notice.
  EXPECT_EQ(off.status, 200);
  EXPECT_NE(off.body.find("can&#39;t reach the store right now (dial tcp: refused) \u2014 your library still works"),
            std::string::npos)
      << off.body;

  struct Install {
    std::string body;
    int status;
    std::string answer;  // Location, or the body of a 400
  };
  // A non-empty q returns in the redirect and an empty one is dropped. "ref=+" decodes to a blank
  // and counts as missing, and a broken escape is refused as a bad form; both answer 400 and
  // redirect nowhere.
  std::vector<Install> cases = {
      {"ref=acme/other&q=", 303,
       "/store?flash=installed+acme%2Fother+%E2%80%94+it%27s+in+your+library%2C+ready+to+chat"},
      {"ref=acme/newer&q=pdf+tools", 303,
       "/store?q=pdf+tools&flash=updated+acme%2Fnewer+%E2%80%94+it%27s+in+your+library%2C+ready+to+chat"},
      {"ref=bad/ref", 303, "/store?flasherr=qel%3A+agent+not+found"},
      {"ref=+&q=x", 400, "ref is required\n"},
      {"ref=%zz", 400, "bad form: invalid URL escape \"%zz\"\n"},
  };
  for (const auto& k : cases) {
    auto r = c.fetch("POST", "/store/install", kForm, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    // A redirect is judged by where it leads and a refusal by its text, so one field of the table
    // serves both.
    EXPECT_EQ(k.status == 303 ? r.header("Location") : r.body, k.answer) << k.body;
  }
}

}  // namespace
}  // namespace qelconsole
