// Studio in the console: the account cache, the redirect and form rules,
// and the pages and form posts over real HTTP on a temporary home, with
// real python3 agents for the test runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "httpclient/url.h"
#include "qel/store/store_client.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio_internal.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Shared by the body builder and the request header below, which must agree. It must not occur
// inside a field value, or the parser would end that part early.
constexpr std::string_view kBoundary = "studio-test-boundary";

// A multipart/form-data body of the given fields.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Each part is the marker line, one header, an empty line and the raw value. Nothing is escaped,
  // so a field name must hold no quote or line break. Values keep their bytes exactly, which the
  // CRLF and 64 KiB save tests rely on.
  std::string body;
  for (const auto& [k, v] : fields) {
    body +=
        "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // The extra two dashes after the boundary mark the end of the body. With no fields the result is
  // just this closing marker.
  return body + "--" + std::string(kBoundary) + "--\r\n";
}
const std::vector<std::string> kMultipart = {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)};

// A file that can't be read becomes a marker text, so a comparison fails with a readable message
// instead of dereferencing an empty result.
std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// ---- the account cache ----

TEST(StudioAccount, CacheLivesSixtySecondsAfterOKAndTenAfterAFailure) {
  // Time is driven by hand here: the cache asks this lambda for the time, and the lambda reads the
  // local clock by reference, so the limits are tested to the second without sleeping.
  meCache cache;
  base::SysTime clock = base::SysTime{} + 1000h;
  cache.now = [&] { return clock; };
  int calls = 0;
  base::Result<qel::Me> answer = qel::Me{};
  // Returns whatever answer holds at the moment of the call. Changing answer therefore has no
  // effect on the cached state until the cache really fetches, and the counter shows whether it
  // did.
  auto fetch = [&]() -> base::Result<qel::Me> {
    calls++;
    return answer;
  };
  qel::Me me;
  me.Email = "a@b.c";
  me.Login = "alice";
  answer = me;

  // One read of the cache. The clock moves and the next answer is put in place before the read;
  // wantCalls is the running total since the start, not the count for this step.
  struct Step {
    std::chrono::seconds advance;
    bool refresh;
    base::Result<qel::Me> next;  // what the store says from now on
    int wantCalls;
    std::string wantState;
  };
  // Two different wrapped errors both end as "expired", while a plain error with neither of them
  // inside ends as "offline". The message text plays no part in the choice.
  base::Result<qel::Me> refused = base::Fail(base::Error::Wrap(qel::ErrServerRefused, "refused"));
  base::Result<qel::Me> notSignedIn = base::Fail(base::Error::Wrap(qel::ErrNotSignedIn, "no token"));
  base::Result<qel::Me> down = base::Fail(base::Error::New("connection refused"));
  // The times add up between fetches: 59 s still serves the first answer, and one more second
  // makes 60 and fetches. The refusal is then held at 9 s and dropped at 10 s. The seventh row has
  // a good answer waiting, but the failure from the forced refresh is 0 s old, so "expired" stays
  // until the last row adds 10 s.
  const Step steps[] = {
      {0s, false, me, 1, "ok"},        // the first read always fetches
      {59s, false, refused, 1, "ok"},  // an ok state holds for 60 s, even when the session ended
      {1s, false, refused, 2, "expired"}, {9s, false, me, 2, "expired"},          // a failure holds for 10 s
      {1s, false, down, 3, "offline"},    {0s, true, notSignedIn, 4, "expired"},  // refresh always fetches
      {0s, false, me, 4, "expired"},      {10s, false, me, 5, "ok"},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    const Step& s = steps[i];
    clock += s.advance;
    answer = s.next;
    studioAccount a = cachedAccount(cache, s.refresh, fetch);
    EXPECT_EQ(calls, s.wantCalls) << "step " << i;
    EXPECT_EQ(a.State, s.wantState) << "step " << i;
  }
  // A failed push makes the next read fetch.
  staleAccount(cache);
  (void)cachedAccount(cache, false, fetch);
  // The last step fetched an ok state and the clock has not moved since, so without the
  // staleAccount call this read would have been served from the cache and the count would have
  // stayed at 5.
  EXPECT_EQ(calls, 6);
}

TEST(StudioAccount, StateFromTheStoresAnswer) {
  qel::Me dev;
  dev.Email = "d@x.y";
  dev.IsDeveloper = true;
  dev.CanListPublicly = true;
  // IsDeveloper stays unset here, so a GitHub login must be enough to count as linked. Login is
  // given a different value to show which of the two is reported as GitHub.
  qel::Me gh;
  gh.GitHubLogin = "octo";
  gh.Login = "plain";
  qel::Me plain;
  plain.Email = "p@x.y";
  auto a = accountFrom(dev);
  EXPECT_TRUE(a.OK() && a.Linked && a.CanList);
  EXPECT_EQ(a.Email, "d@x.y");
  a = accountFrom(gh);
  EXPECT_TRUE(a.Linked);
  EXPECT_EQ(a.GitHub, "octo");
  a = accountFrom(plain);
  // An email alone is a signed-in account but not a linked one; the home page shows the connect
  // card in that state.
  EXPECT_FALSE(a.Linked);
  // The error is recognised by the value wrapped inside it, so the text "x: y" can be anything.
  EXPECT_TRUE(accountFrom(base::Fail(base::Error::Wrap(qel::ErrServerRefused, "x: y"))).Expired());
  auto off = accountFrom(base::Fail(base::Error::New("deadline passed")));
  EXPECT_TRUE(off.Offline());
  EXPECT_TRUE(off.Email.empty());
}

// ---- the small rules ----

TEST(StudioRules, ModuleNames) {
  // Blanks at the ends are trimmed, then ".py" is added only to a plain name. Anything else comes
  // back as typed, to be refused later by the route that creates the file: "a.b" does not turn
  // into "a.b.py". The length limit applies before the ending is added, so 60 letters become a
  // 63-character file name and 61 letters are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"helpers", "helpers.py"},
      {"  helpers \t", "helpers.py"},
      {"helpers.py", "helpers.py"},
      {"my-mod.py", "my-mod.py"},
      {"a.b", "a.b"},
      {"requirements", "requirements.py"},
      {"_x", "_x"},
      {"../x", "../x"},
      {std::string(60, 'a'), std::string(60, 'a') + ".py"},
      {std::string(61, 'a'), std::string(61, 'a')},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(moduleFileName(typed), want) << typed;
}

TEST(StudioRules, AddressSplit) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a@x.y", {"a@x.y"}},
      {" a@x.y, b@x.y;c@x.y\n\td@x.y ", {"a@x.y", "b@x.y", "c@x.y", "d@x.y"}},
      {"a@x.y,,;; a@x.y", {"a@x.y", "a@x.y"}},
      {" ,; \n", {}},
      {"", {}},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(splitEmails(typed), want) << typed;
}

TEST(StudioRules, CredentialPrecedence) {
  using M = std::map<std::string, std::string>;
  // The second value is the input's type, and it decides what counts as a credential. The third
  // input is required too, yet with an empty type it must never be reported as missing.
  std::vector<agentspec::InputSpec> inputs = {
      {"KEY", "api_secret", "", "", true},
      {"DB", "db_connection", "", "", true},
      {"subject", "", "", "", true},  // not a credential: never asked for here
  };
  struct Case {
    std::string name;
    // These are results rather than plain maps so that a case can make a whole source fail. A
    // failed source counts as an empty one and does not stop the plan.
    base::Result<M> vault, env;
    M typed;
    M want;
    std::string missing;
  };
  base::Result<M> fails = base::Fail(base::Error::New("vault locked"));
  // In the first case KEY is in both sources and the vault's "v" beats "e", while OTHER, which no
  // input declares, still passes through from the run environment. In the second, " t " is trimmed
  // to "t" and replaces the vault's value. In the last, KEY is found, so DB is the first one named
  // as missing, and vars still holds what was found.
  const Case cases[] = {
      {"vault wins over the run environment",
       M{{"KEY", "v"}, {"DB", "vd"}},
       M{{"KEY", "e"}, {"OTHER", "o"}},
       {},
       M{{"KEY", "v"}, {"DB", "vd"}, {"OTHER", "o"}},
       ""},
      {"typed wins over both", M{{"KEY", "v"}}, M{{"DB", "e"}}, M{{"KEY", " t "}, {"DB", "td"}},
       M{{"KEY", "t"}, {"DB", "td"}}, ""},
      {"blank typed counts as empty", M{{"KEY", "v"}}, M{{"DB", "e"}}, M{{"KEY", "  "}}, M{{"KEY", "v"}, {"DB", "e"}},
       ""},
      {"the run environment passes the required check",
       fails,
       M{{"KEY", "e"}, {"DB", "e2"}},
       {},
       M{{"KEY", "e"}, {"DB", "e2"}},
       ""},
      {"nothing anywhere", fails, fails, {}, M{}, "KEY"},
      {"first missing in order", M{{"KEY", "v"}}, fails, {}, M{{"KEY", "v"}}, "DB"},
  };
  for (const auto& c : cases) {
    // The lookup returns an empty string for a field that was not sent, so an absent field and a
    // blank one look the same to the plan.
    auto plan = planCredentials(inputs, c.vault, c.env, [&](const std::string& n) {
      auto it = c.typed.find(n);
      return it == c.typed.end() ? std::string() : it->second;
    });
    EXPECT_EQ(plan.vars, c.want) << c.name;
    EXPECT_EQ(plan.missing, c.missing) << c.name;
  }
}

// ---- the pages over HTTP ----

// A console on a temporary home, with the store calls faked.
class StudioPages : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its fields on each call, so a test can change me,
  // agents, vault or the errors while a console is already serving and the next request sees it.
  // The fixture has to outlive the console, which holds because each console is a local of a test
  // body.
  DepsOf<StoreDeps, VaultDeps> deps() {
    DepsOf<StoreDeps, VaultDeps> d;
    d.Me = [this](const base::Context&) -> base::Result<qel::Me> {
      meCalls++;
      // A default Error tests as false and means no failure; setting meFails or agentsFail turns
      // the fake into a failing one.
      if (meFails) return base::Fail(meFails);
      return me;
    };
    d.MyAgents = [this](const base::Context&) -> base::Result<std::vector<qel::Agent>> {
      agentCalls++;
      if (agentsFail) return base::Fail(agentsFail);
      return agents;
    };
    // Keeps the requested path for the test to check, and returns a link with a recognisable code,
    // so a page or redirect that carries the link can be found by searching for that text.
    d.Handoff = [this](const base::Context&, const std::string& next) -> base::Result<std::string> {
      handoffNext = next;
      return std::string("http://127.0.0.1:9/auth/handoff?code=secret-once");
    };
    // Names the vault doesn't hold are left out of the result and are not an error. Deciding
    // whether that matters is left to the credential plan.
    d.VaultResolve = [this](const std::vector<std::string>& names) -> base::Result<std::map<std::string, std::string>> {
      std::map<std::string, std::string> out;
      for (const auto& n : names) {
        if (vault.contains(n)) out[n] = vault[n];
      }
      return out;
    };
    d.VaultRunEnv = [this]() -> base::Result<std::map<std::string, std::string>> { return runEnv; };
    return d;
  }
  std::string project(const std::string& name) {
    auto p = qel::CreateStudioProject(name, "");
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? p->Dir : "";
  }
  // The run's record once it has ended (bounded wait on the store).
  runRecord waitEnded(ServedConsole& c, int64_t id) {
    // At most 3000 polls of 10 ms, so about 30 seconds. A run that never ends gives a recorded
    // failure and an empty record instead of a hang.
    for (int i = 0; i < 3000; i++) {
      auto r = c.store().get(id);
      if (r && r->ended()) return *r;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "run " << id << " did not end";
    return {};
  }
  static int64_t runID(const httpserver::testing::RawResponse& res) {
    std::string loc = res.header("Location");
    EXPECT_TRUE(loc.starts_with("/runs/")) << loc;
    // The prefix "/runs/" is 6 characters long, and the number parser stops at the first character
    // that isn't a digit, so a query after the id does no harm. Any other redirect, such as one
    // back to the editor with an error, is recorded as a failure and gives 0.
    return loc.starts_with("/runs/") ? std::stoll(loc.substr(6)) : 0;
  }

  // Googletest builds a new fixture for each test, so each one starts with its own home and
  // projects made in one are not seen by another. Declared first, it is also destroyed after the
  // other fields.
  testsupport::TempHome home;
  qel::Me me = [] {
    qel::Me m;
    m.Email = "dev@example.com";
    m.GitHubLogin = "dev";
    return m;
  }();
  base::Error meFails, agentsFail;
  std::vector<qel::Agent> agents;
  int meCalls = 0, agentCalls = 0;
  std::string handoffNext;
  std::map<std::string, std::string> vault, runEnv;
};

TEST_F(StudioPages, CreateOpenAndForget) {
  ServedConsole c{deps()};
  // Plus signs decode to spaces, so the name arrives as "  hello-bot " and must be trimmed before
  // it is checked and used as the folder name. The second post, with one leading space, has to
  // collide with it for the same reason.
  auto made = c.fetch("POST", "/studio/new", kForm, "name=++hello-bot+&description=Says+hi");
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.header("Location"), "/studio/hello-bot?flash=Created.+It+already+runs%3B+edit+it%2C+then+press+Test.");
  auto again = c.fetch("POST", "/studio/new", kForm, "name=+hello-bot");
  EXPECT_EQ(again.header("Location"), "/studio?flasherr=You+already+have+an+agent+called+%22hello-bot%22.");
  auto bad = c.fetch("POST", "/studio/new", kForm, "name=Bad+Name");
  EXPECT_TRUE(bad.header("Location").starts_with("/studio?flasherr=")) << bad.header("Location");
  // The reason is shown to the user without the library's own "qel: " prefix, searched for here in
  // its escaped form.
  EXPECT_EQ(bad.header("Location").find("qel%3A"), std::string::npos);
  // A body that can't be decoded is answered with 400. Only a well-formed form with a bad value
  // gets the redirect with a message.
  EXPECT_EQ(c.fetch("POST", "/studio/new", kForm, "name=%zz").status, 400);
  // Over the 16384-byte limit (multipart: the library itself refuses
  // urlencoded bodies over 8 KiB).
  EXPECT_EQ(c.fetch("POST", "/studio/new", kMultipart, multipart({{"name", std::string(16400, 'a')}})).status, 400);
  // The same encoding with a small name succeeds, which shows that the 400 just before came from
  // the size and not from multipart itself.
  EXPECT_EQ(c.fetch("POST", "/studio/new", kMultipart, multipart({{"name", "multi-bot"}})).status, 303);

  // An opened folder, kept where it is; forgetting it leaves its files.
  testsupport::TempDir elsewhere;
  std::string dir = elsewhere.file("outside");
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  for (const auto& [f, t] : agentspec::Scaffold("outside-bot", "3.12", "", "")) {
    ASSERT_TRUE(base::WriteFile(dir + "/" + f, t, 0644).has_value());
  }
  auto opened = c.fetch("POST", "/studio/open", kForm, "path=" + httpclient::QueryEscape("  " + dir + " "));
  ASSERT_EQ(opened.status, 303);
  std::string loc = opened.header("Location");
  ASSERT_TRUE(loc.starts_with("/studio/")) << loc;
  // The slug is taken from the redirect because Studio picks it for an opened folder. "/studio/"
  // is 8 characters, and the cut ends at the question mark where the flash message starts.
  std::string slug = loc.substr(8, loc.find('?') - 8);
  auto page = c.fetch("GET", "/studio");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("hello-bot"), std::string::npos);
  EXPECT_NE(page.body.find("opened from"), std::string::npos);
  // The parent directory holds only the "outside" folder and no agent files of its own, so it must
  // be turned down even though an agent lies one level below.
  auto notAgent = c.fetch("POST", "/studio/open", kForm, "path=" + httpclient::QueryEscape(elsewhere.path()));
  EXPECT_NE(notAgent.header("Location").find("is+not+an+agent+folder"), std::string::npos);

  // This project was created inside the Studio home and not opened from elsewhere, so forgetting
  // it is refused and its files must stay.
  auto refused = c.fetch("POST", "/studio/hello-bot/forget");
  EXPECT_TRUE(refused.header("Location").starts_with("/studio?flasherr=")) << refused.header("Location");
  EXPECT_TRUE(base::PathExists(home.path() + "/studio/hello-bot/agent.yaml"));
  auto forgot = c.fetch("POST", "/studio/" + slug + "/forget");
  EXPECT_EQ(forgot.header("Location"), "/studio?flash=Removed+from+Studio.+Its+files+were+not+touched.");
  EXPECT_TRUE(base::PathExists(dir + "/agent.yaml"));
  // Once forgotten, the slug is unknown, so a repeat gets 404 like any other unknown name.
  EXPECT_EQ(c.fetch("POST", "/studio/" + slug + "/forget").status, 404);
  EXPECT_EQ(c.fetch("GET", "/studio/nope").status, 404);
}

TEST_F(StudioPages, HomeShowsPushedStateAndAccount) {
  // Only alpha has a local folder. Of the two store agents, the first therefore merges with a
  // local project and the second must be listed as pushed from another machine.
  project("alpha");
  qel::Agent a;
  a.AgentID = "ag_1";
  a.Ref = "dev/alpha";
  a.Slug = "alpha";
  a.Version = "0.1.0";
  a.Visibility = "shared";
  qel::Agent b = a;
  b.AgentID = "ag_2";
  b.Ref = "dev/beta";
  b.Slug = "beta";
  b.Visibility = "public";
  agents = {a, b};
  ServedConsole c{deps()};
  auto page = c.fetch("GET", "/studio");
  EXPECT_EQ(page.status, 200);
  // The agent's visibility is "shared" in the store, yet the page words it as "private".
  EXPECT_NE(page.body.find("private \u00b7 pushed 0.1.0"), std::string::npos);
  EXPECT_NE(page.body.find("/studio/share/ag_1"), std::string::npos);
  EXPECT_NE(page.body.find("Pushed from another machine"), std::string::npos);
  EXPECT_NE(page.body.find("dev/beta"), std::string::npos);
  EXPECT_EQ(meCalls, 1);
  // Cached: "refresh" other than "1" does not fetch; "1" does.
  (void)c.fetch("GET", "/studio?refresh=true");
  EXPECT_EQ(meCalls, 1);
  (void)c.fetch("GET", "/studio?refresh=1");
  EXPECT_EQ(meCalls, 2);

  // Not linked: the connect card, no agent list.
  me.GitHubLogin.clear();
  me.Login.clear();
  // The count is compared before and after because the page must not even ask for the agent list
  // while the account is not linked.
  int before = agentCalls;
  auto unlinked = c.fetch("GET", "/studio?refresh=1");
  EXPECT_NE(unlinked.body.find("Connect GitHub to build and share"), std::string::npos);
  EXPECT_EQ(agentCalls, before);
  EXPECT_EQ(unlinked.body.find("pushed 0.1.0"), std::string::npos);

  // The store's agent list failing shows the page offline.
  me.GitHubLogin = "dev";
  // The account call succeeds again here. The failing list alone must put the page into its
  // offline form, with no partial list shown.
  agentsFail = base::Error::New("connection refused");
  auto offline = c.fetch("GET", "/studio?refresh=1");
  EXPECT_NE(offline.body.find("cannot be reached"), std::string::npos);
  EXPECT_EQ(offline.body.find("Pushed from another machine"), std::string::npos);
}

TEST_F(StudioPages, ConnectHandsOffWithoutLeakingTheLink) {
  // These deps set no opener, so the link has to be on the page itself for the user to follow.
  ServedConsole c{deps()};
  auto page = c.fetch("POST", "/studio/connect");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(handoffNext, "/auth/github/login?as=dev&redirect=%2Faccount");
  EXPECT_NE(page.body.find("Finish connecting GitHub"), std::string::npos);
  EXPECT_NE(page.body.find("secret-once"), std::string::npos);

  std::vector<std::string> opened;
  DepsOf<StoreDeps, VaultDeps, HostDeps> d = deps();
  d.OpenURL = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return {};
  };
  ServedConsole withOpener{d};
  auto done = withOpener.fetch("POST", "/studio/connect");
  EXPECT_EQ(done.status, 303);
  // The opener has already received the link, so the redirect must not repeat it: the code in it
  // would otherwise end up in the browser's address bar and history.
  EXPECT_EQ(done.header("Location").find("secret-once"), std::string::npos);
  EXPECT_EQ(opened.size(), 1u);

  d.OpenURL = [](const std::string& url) -> base::Status {
    // The error text deliberately contains the link. The page has to fall back to showing the
    // link, as it does without an opener, but must not print the opener's error.
    return base::Fail(base::Error::New("xdg-open " + url + " failed"));
  };
  ServedConsole failing{d};
  auto shown = failing.fetch("POST", "/studio/connect");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("secret-once"), std::string::npos);
  EXPECT_EQ(shown.body.find("failed"), std::string::npos);
}

TEST_F(StudioPages, EditorChoosesTheFileAndSaves) {
  std::string dir = project("ed");
  ServedConsole c{deps()};
  auto page = c.fetch("GET", "/studio/ed");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("def run(inputs)"), std::string::npos);  // inference.py by default
  EXPECT_NE(page.body.find("Valid and ready to run and push"), std::string::npos);
  // Names that aren't acceptable module names fall back to the default file without an error page.
  // A well-formed name with no file behind it, like new.py below, shows an error flash instead.
  for (std::string q : {"../x.py", "notes.txt", "%2Fetc%2Fpasswd"}) {
    auto p = c.fetch("GET", "/studio/ed?file=" + q);
    EXPECT_NE(p.body.find("def run(inputs)"), std::string::npos) << q;
  }
  auto missing = c.fetch("GET", "/studio/ed?file=new.py");
  EXPECT_NE(missing.body.find("flash err"), std::string::npos);

  // CRLF pairs become LF; a lone CR stays.
  auto saved = c.fetch("POST", "/studio/ed/save", kMultipart,
                       multipart({{"file", "new.py"}, {"body", "a = 1\r\nb = 2\rc\r\n"}}));
  EXPECT_EQ(saved.header("Location"), "/studio/ed?file=new.py&flash=Saved.");
  EXPECT_EQ(readFile(dir + "/new.py"), "a = 1\nb = 2\rc\n");

  // The 64 KiB boundary, through a multipart post of the whole file.
  std::string exact(65536, 'x');
  auto big = c.fetch("POST", "/studio/ed/save", kMultipart, multipart({{"file", "big.py"}, {"body", exact}}));
  EXPECT_EQ(big.header("Location"), "/studio/ed?file=big.py&flash=Saved.");
  EXPECT_EQ(readFile(dir + "/big.py").size(), 65536u);
  auto over = c.fetch("POST", "/studio/ed/save", kMultipart, multipart({{"file", "big.py"}, {"body", exact + "y"}}));
  EXPECT_TRUE(over.header("Location").starts_with("/studio/ed?file=big.py&flasherr=big.py+is+64+KiB"))
      << over.header("Location");
  EXPECT_EQ(readFile(dir + "/big.py").size(), 65536u);
  // This post is turned down for its overall size, not by the module check: the redirect has no
  // file= part and the message names no file, unlike the refusal one byte over the limit.
  auto huge = c.fetch("POST", "/studio/ed/save", kMultipart,
                      multipart({{"file", "big.py"}, {"body", std::string(300000, 'z')}}));
  EXPECT_EQ(huge.header("Location"),
            "/studio/ed?flasherr=That+file+was+too+large+to+save+%28a+module+can+be+at+most+64+KiB%29.");
  // The small urlencoded form works too.
  auto small = c.fetch("POST", "/studio/ed/save", kForm, "file=new.py&body=x%3D1%0D%0A");
  EXPECT_EQ(small.status, 303);
  EXPECT_EQ(readFile(dir + "/new.py"), "x=1\n");
}

TEST_F(StudioPages, NewAndDeleteModules) {
  std::string dir = project("mods");
  ServedConsole c{deps()};
  auto made = c.fetch("POST", "/studio/mods/files/new", kForm, "name=+helpers+");
  EXPECT_EQ(made.header("Location"), "/studio/mods?file=helpers.py&flash=Created+helpers.py.");
  EXPECT_EQ(readFile(dir + "/helpers.py"), "\n");
  // Puts known text in the file, so that the duplicate request below can be seen to leave it alone
  // and not reset it to the single newline of a new module.
  ASSERT_TRUE(base::WriteFile(dir + "/helpers.py", "keep = 1\n", 0644).has_value());
  auto dup = c.fetch("POST", "/studio/mods/files/new", kForm, "name=helpers.py");
  EXPECT_EQ(dup.header("Location"), "/studio/mods?flasherr=helpers.py+already+exists.");
  EXPECT_EQ(readFile(dir + "/helpers.py"), "keep = 1\n");
  const std::string kBadName =
      "/studio/mods?flasherr=Name+a+new+module+like+helpers.py%3A+letters%2C+digits%2C+dashes+and+underscores%2C+no+"
      "folders.";
  // All of these get the same message, including agent.yaml, which exists: the name rule is
  // applied before the check for an existing file. The encoded slashes decode to "../x.py" and
  // "/tmp/x.py".
  for (std::string n : std::vector<std::string>{"a.b", "agent.yaml", "requirements.txt", std::string(61, 'a'),
                                                "..%2Fx.py", "%2Ftmp%2Fx.py"}) {
    EXPECT_EQ(c.fetch("POST", "/studio/mods/files/new", kForm, "name=" + n).header("Location"), kBadName) << n;
  }
  auto del = c.fetch("POST", "/studio/mods/files/delete", kForm, "file=helpers.py");
  EXPECT_EQ(del.header("Location"), "/studio/mods?flash=Deleted+helpers.py.");
  EXPECT_FALSE(base::PathExists(dir + "/helpers.py"));
  auto yaml = c.fetch("POST", "/studio/mods/files/delete", kForm, "file=agent.yaml");
  EXPECT_TRUE(yaml.header("Location").starts_with("/studio/mods?flasherr=agent.yaml+cannot+be+deleted"));
  EXPECT_TRUE(base::PathExists(dir + "/agent.yaml"));
  // The delete button is absent for agent.yaml only.
  EXPECT_EQ(c.fetch("GET", "/studio/mods?file=agent.yaml").body.find("/files/delete"), std::string::npos);
  EXPECT_NE(c.fetch("GET", "/studio/mods").body.find("/files/delete"), std::string::npos);
}

TEST_F(StudioPages, FileNamesCannotLeaveTheProject) {
  std::string dir = project("safe");
  testsupport::TempDir outside;
  std::string victim = outside.file("victim.py");
  ASSERT_TRUE(base::WriteFile(victim, "original\n", 0644).has_value());
  // The link's own name is a perfectly valid module name, so a check of the text alone would let
  // it through. The file behind the name has to be looked at too.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/link.py").c_str()), 0);
  ServedConsole c{deps()};
  std::string rel = "../../../" + std::string(outside.path()).substr(1) + "/victim.py";
  // Each name goes through all four routes that accept one: save, create, delete and view. The
  // first three must answer with an error flash, and the view must not show the outside file's
  // text.
  for (const std::string& name :
       {std::string("../x.py"), victim, rel, std::string("link.py"), std::string("sub/x.py")}) {
    std::string q = httpclient::QueryEscape(name);
    auto save = c.fetch("POST", "/studio/safe/save", kForm, "file=" + q + "&body=pwned");
    EXPECT_NE(save.header("Location").find("flasherr="), std::string::npos) << name;
    auto made = c.fetch("POST", "/studio/safe/files/new", kForm, "name=" + q);
    EXPECT_NE(made.header("Location").find("flasherr="), std::string::npos) << name;
    auto del = c.fetch("POST", "/studio/safe/files/delete", kForm, "file=" + q);
    EXPECT_NE(del.header("Location").find("flasherr="), std::string::npos) << name;
    auto shown = c.fetch("GET", "/studio/safe?file=" + q);
    EXPECT_EQ(shown.body.find("original"), std::string::npos) << name;
  }
  // Covers both kinds of damage, since a deleted file would read as "<missing>" and an overwritten
  // one as "pwned".
  EXPECT_EQ(readFile(victim), "original\n");
  // From the project folder "../x.py" would land here, next to the project in the Studio
  // directory.
  EXPECT_FALSE(base::PathExists(home.path() + "/studio/x.py"));
  EXPECT_FALSE(base::PathExists(outside.path() + "/x.py"));
}

// An agent folder whose run reports what it was given: the input and which
// credential source reached it (never a value beyond its first letter).
void writeProbeAgent(const std::string& dir, bool required) {
  std::string yaml =
      "name: probe\nversion: \"0.1.0\"\ndescription: probe\nruntime: \"3.12\"\ninputs:\n"
      "  - name: subject\n    required: false\n"
      "  - name: API_KEY\n    type: api_secret\n    description: The <b>key</b>\n    required: " +
      std::string(required ? "true" : "false") + "\n";
  // A fatal assertion only leaves this helper, which is why it must return void; the calling test
  // carries on after it.
  ASSERT_TRUE(base::WriteFile(dir + "/agent.yaml", yaml, 0644).has_value());
  // The test's JSON input reaches the agent as previous_output. If it has a "wait" path, the agent
  // reports on stderr, flushed at once so the line gets out while it still runs, then polls for
  // that file up to 600 times at 0.05 s, about 30 seconds. The key's first letter and length are
  // enough to tell which source supplied it.
  ASSERT_TRUE(base::WriteFile(dir + "/inference.py",
                              "import os, sys, time\n"
                              "def run(inputs):\n"
                              "    prev = inputs.get('previous_output') or {}\n"
                              "    if prev.get('wait'):\n"
                              "        print('waiting', file=sys.stderr, flush=True)\n"
                              "        for _ in range(600):\n"
                              "            if os.path.exists(prev['wait']): break\n"
                              "            time.sleep(0.05)\n"
                              "    key = os.environ.get('API_KEY', '')\n"
                              "    return {'subject': prev.get('subject'), 'key': key[:1], 'n': len(key)}\n",
                              0644)
                  .has_value());
}

TEST_F(StudioPages, TestRunsTheFolderWithItsCredentials) {
  std::string dir = project("probe");
  writeProbeAgent(dir, /*required=*/true);
  ServedConsole c{deps()};
  const std::string back = "/studio/probe";

  // Required, and nowhere: refused before a record is made.
  auto refused = c.fetch("POST", "/studio/probe/test", kForm, "skip_deps=1");
  EXPECT_EQ(refused.header("Location"),
            back + "?flasherr=API_KEY+is+required%3A+add+it+to+your+Vault%2C+or+type+a+value+in+the+test+box.");
  // A key is typed in so that the credential check passes and the input is the only thing left to
  // refuse. The three values are valid JSON of the wrong kind, an array and a string, and an
  // object that doesn't parse.
  for (std::string bad : {"[1]", "%22x%22", "%7Bbroken"}) {
    auto r = c.fetch("POST", "/studio/probe/test", kForm, "skip_deps=1&bind_API_KEY=t&inputs=" + bad);
    EXPECT_TRUE(
        r.header("Location")
            .starts_with(
                back + "?flasherr=The+test+input+must+be+a+JSON+object%2C+like+%7B%22subject%22%3A+%22cats%22%7D%3A+"))
        << bad << " " << r.header("Location");
  }

  struct Case {
    std::string name;
    std::map<std::string, std::string> vault, env;
    std::string form;
    std::string wantKey;
    base::Json wantSubject;
  };
  // The first letters of the keys differ by source: v for vault, e for environment, t for typed.
  // The last case also shows trimming, since " typed-key " must arrive starting with "t". A "null"
  // input and a blank one are both accepted and give the agent no subject, which comes back as
  // null.
  const Case cases[] = {
      {"vault",
       {{"API_KEY", "vault-key"}},
       {{"API_KEY", "env-key"}},
       "inputs=%7B%22subject%22%3A%22cats%22%7D",
       "v",
       "cats"},
      {"run environment", {}, {{"API_KEY", "env-key"}}, "inputs=+null+", "e", nullptr},
      {"typed", {{"API_KEY", "vault-key"}}, {}, "inputs=++&bind_API_KEY=+typed-key+", "t", nullptr},
  };
  for (const auto& cs : cases) {
    vault = cs.vault;
    runEnv = cs.env;
    std::vector<std::pair<std::string, std::string>> fields = {{"skip_deps", "1"}};
    // The form text is decoded first and then sent as multipart, because multipart values are not
    // percent-decoded. Only the first value of each field is kept.
    auto q = httpserver::ParseQuery(cs.form).values;
    for (const auto& [k, vs] : q.map()) fields.push_back({k, vs.front()});
    auto started = c.fetch("POST", "/studio/probe/test", kMultipart, multipart(fields));
    ASSERT_EQ(started.status, 303) << cs.name;
    runRecord rec = waitEnded(c, runID(started));
    EXPECT_EQ(rec.State, "succeeded") << cs.name << ": " << rec.ErrMsg;
    ASSERT_TRUE(rec.Output.has_value()) << cs.name;
    EXPECT_EQ((*rec.Output)["key"], cs.wantKey) << cs.name;
    EXPECT_EQ((*rec.Output)["subject"], cs.wantSubject) << cs.name;
    EXPECT_EQ(rec.Refs, std::vector<std::string>{"probe"});
    EXPECT_EQ(rec.ChatKey, "studio:probe");
    // The typed credential is in no part of the record.
    EXPECT_EQ(rec.Prompt.find("typed-key"), std::string::npos);
    auto runPage = c.fetch("GET", "/runs/" + std::to_string(rec.ID));
    EXPECT_NE(runPage.body.find("/studio/probe"), std::string::npos);
    EXPECT_EQ(runPage.body.find("typed-key"), std::string::npos);
  }
  // Nor is it echoed on the editor page.
  EXPECT_EQ(c.fetch("GET", "/studio/probe").body.find("typed-key"), std::string::npos);
}

TEST_F(StudioPages, TestRunsReadTheRealVault) {
  std::string dir = project("vaulted");
  writeProbeAgent(dir, /*required=*/true);
  ASSERT_TRUE(qel::VaultAdd("API_KEY", "custom", "zz-vault-value", "", "", "").has_value());
  ASSERT_TRUE(qel::VaultAddEndpoint("", "local", "http://127.0.0.1:1/v1", "", "", "", "", "").has_value());
  // Only the account call is replaced, so the key has to travel from the entry added above through
  // the vault's real lookup.
  DepsOf<StoreDeps> d;  // the vault's own functions
  // The store being out of reach must not stop a local test run.
  d.Me = [](const base::Context&) -> base::Result<qel::Me> { return base::Fail(base::Error::New("offline")); };
  ServedConsole c{d};
  auto started = c.fetch("POST", "/studio/vaulted/test", kForm, "skip_deps=1");
  ASSERT_EQ(started.status, 303) << started.header("Location");
  runRecord rec = waitEnded(c, runID(started));
  EXPECT_EQ(rec.State, "succeeded") << rec.ErrMsg;
  ASSERT_TRUE(rec.Output.has_value());
  EXPECT_EQ((*rec.Output)["key"], "z");
  // The length of "zz-vault-value" is 14, so the whole value arrived and not just its first
  // letter.
  EXPECT_EQ((*rec.Output)["n"], 14);
}

TEST_F(StudioPages, OneTestPerFolderAtATime) {
  std::string dir = project("busy");
  writeProbeAgent(dir, /*required=*/false);
  testsupport::TempDir gate;
  // This path doesn't exist yet. The agent waits for it to appear, which lets the test hold the
  // first run open for as long as it needs.
  std::string release = gate.file("go");
  ServedConsole c{deps()};
  // The 700-letter subject makes the input longer than the 600 characters kept in the record's
  // prompt, checked further down.
  std::string input = "{\"wait\":\"" + release + "\",\"subject\":\"" + std::string(700, 's') + "\"}";
  auto first = c.fetch("POST", "/studio/busy/test", kMultipart, multipart({{"skip_deps", "1"}, {"inputs", input}}));
  ASSERT_EQ(first.status, 303);
  int64_t id = runID(first);
  // Wait until the agent is running (its "waiting" line reached the record).
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; i++) {
    auto r = c.store().get(id);
    waiting = r && r->EventSeq > 0;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  // This has to come after the wait above and before the release file is written, while the first
  // run is certain to hold the folder.
  auto second = c.fetch("POST", "/studio/busy/test", kForm, "skip_deps=1");
  EXPECT_EQ(second.status, 303);
  std::string loc = second.header("Location");
  EXPECT_TRUE(loc.starts_with("/studio/busy?flasherr=agent+studio%3A")) << loc;
  EXPECT_NE(loc.find("is+already+running+%28run+%23" + std::to_string(id) + "%29"), std::string::npos) << loc;
  ASSERT_TRUE(base::WriteFile(release, "", 0644).has_value());
  runRecord rec = waitEnded(c, id);
  EXPECT_EQ(rec.State, "succeeded") << rec.ErrMsg;
  // The prompt is cut to the first 600 bytes and an ellipsis is added; the agent itself still got
  // the full input, or its JSON would not have parsed.
  EXPECT_EQ(rec.Prompt, std::string(input.substr(0, 600)) + "\u2026");
  // Free again once the first has finished.
  auto third = c.fetch("POST", "/studio/busy/test", kForm, "skip_deps=1");
  EXPECT_TRUE(third.header("Location").starts_with("/runs/")) << third.header("Location");
  (void)waitEnded(c, runID(third));
}

TEST_F(StudioPages, InvalidFolderIsShownAndRefusedForTests) {
  std::string dir = project("broken");
  // Replaces the project's valid file with one that has an unknown key. The editor must still open
  // so the user can repair it, and must name the key, while test and push are both refused with
  // the reason.
  ASSERT_TRUE(base::WriteFile(dir + "/agent.yaml", "name: broken\nbogus: 1\n", 0644).has_value());
  ServedConsole c{deps()};
  auto page = c.fetch("GET", "/studio/broken");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Valid and ready"), std::string::npos);
  EXPECT_NE(page.body.find("bogus"), std::string::npos);
  auto test = c.fetch("POST", "/studio/broken/test", kForm, "skip_deps=1");
  EXPECT_TRUE(test.header("Location").starts_with("/studio/broken?flasherr=Fix+this+first%3A+"))
      << test.header("Location");
  auto push = c.fetch("POST", "/studio/broken/push");
  EXPECT_TRUE(push.header("Location").starts_with("/studio/broken?flasherr=Fix+this+before+pushing%3A+"));
}

}  // namespace
}  // namespace qelconsole
