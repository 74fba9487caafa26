// Studio publishing and sharing against the local test store: push with its
// answers and failures, the share page and its three actions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agentspec/agentspec.h"
#include "httpclient/url.h"
#include "qel/store/store_client.h"
#include "qel/studio/studio.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/studio/studio_internal.h"
#include "qelconsole/studio/studio_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Drives the console's push and share routes against a local test store and checks the redirects,
// the page text and the requests the store recorded. SetUp links the user behind "tok-dev" before
// each test, and deps() builds a console for that token, for another token or for an address where
// nothing answers. Tests that need a share path push a project first and then ask the store for
// the agent's id. Fixtures replace single store answers to bring about failures and delays.
class StudioStore : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    linkedUser("tok-dev", "dev@example.com", "dev", true);
  }
  void linkedUser(const std::string& token, const std::string& email, const std::string& login, bool canList) {
    addLinkedUser(store(), token, email, login, canList);
  }
  // With an empty url the console talks to the test store; the tests pass another one only to make
  // the store unreachable.
  DepsOf<StoreDeps> deps(std::string token = "tok-dev", std::string url = "") {
    return studioStoreDeps(store(), token, url);
  }
  std::string location(const httpserver::testing::RawResponse& r) { return r.header("Location"); }
  // Adds one for each recorded request under the path prefix whose method matches, which is how
  // the tests show that a route did or did not reach the store.
  size_t count(std::string_view method, std::string_view prefix) {
    size_t n = 0;
    for (auto& r : store().RequestsTo(prefix)) n += r["method"] == method;
    return n;
  }
};

// Follows one agent from first push to public and back; each step builds on the state the one
// before it left, so the order cannot be changed freely.
TEST_F(StudioStore, PushRecordsAReleaseAndShares) {
  ASSERT_TRUE(qel::CreateStudioProject("pushy", "Pushes").has_value());
  ServedConsole c{deps()};
  auto first = c.fetch("POST", "/studio/pushy/push");
  // The flash travels encoded in the redirect's query: "+" is a space, %2F a slash, and %28 and
  // %29 are parentheses.
  EXPECT_EQ(location(first),
            "/studio/pushy?flash=Pushed+dev%2Fpushy+0.1.0+%28release+1%29.+It+is+private%3A+only+you+can+use+it+until+"
            "you+share+it.");
  auto second = c.fetch("POST", "/studio/pushy/push");
  EXPECT_NE(location(second).find("%28release+2%29"), std::string::npos) << location(second);
  auto mine = store().client("tok-dev").MyAgents(base::Context::Background());
  ASSERT_TRUE(mine.has_value());
  // Two pushes of one folder must give one agent at release 2, not two agents.
  ASSERT_EQ(mine->Agents.size(), 1u);
  const qel::Agent agent = mine->Agents[0];
  EXPECT_EQ(agent.ReleaseSeq, 2);
  const std::string share = "/studio/share/" + agent.AgentID;

  // The editor and the home page show the pushed state.
  auto editor = c.fetch("GET", "/studio/pushy");
  // This button label is written only when the editor has a push record; otherwise it reads just
  // "Push".
  EXPECT_NE(editor.body.find("Push a new release"), std::string::npos);
  EXPECT_NE(editor.body.find(share), std::string::npos);
  EXPECT_NE(c.fetch("GET", "/studio").body.find("private \u00b7 pushed"), std::string::npos);

  // Share with a typed list; separators only are refused before the store.
  auto added = c.fetch("POST", share + "/add", kForm, "emails=" + httpclient::QueryEscape(" b@x.y;c@x.y,\n b@x.y "));
  EXPECT_EQ(location(added), share +
                                 "?flash=Shared+with+3+address%28es%29.+They+see+it+under+%22Shared+with+me%22+"
                                 "when+they+sign+in+with+that+email.");
  // Taken after the successful add, so an unchanged count later proves that neither refused post
  // sent a PUT.
  size_t puts = count("PUT", "/v1/agents/");
  // Decodes to a space, a comma, a semicolon, a space and a newline, from which splitEmails gets
  // no address.
  auto none = c.fetch("POST", share + "/add", kForm, "emails=+%2C%3B+%0A");
  EXPECT_EQ(location(none), share + "?flasherr=Type+one+or+more+email+addresses.");
  // Three encoded spaces, which trimming reduces to an empty address.
  auto blank = c.fetch("POST", share + "/remove", kForm, "email=+++");
  EXPECT_TRUE(location(blank).starts_with(share + "?flasherr=")) << location(blank);
  EXPECT_EQ(count("PUT", "/v1/agents/"), puts);  // neither reached the store
  auto page = c.fetch("GET", share);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("b@x.y"), std::string::npos);
  EXPECT_NE(page.body.find("c@x.y"), std::string::npos);
  EXPECT_NE(page.body.find("List publicly"), std::string::npos);
  // The address arrives with a space on each side; the flash and the grant list below show it was
  // trimmed before use. One removal is enough even though it was typed twice.
  auto removed = c.fetch("POST", share + "/remove", kForm, "email=+b%40x.y+");
  EXPECT_TRUE(location(removed).starts_with(share + "?flash=b%40x.y+can+no+longer+download+it.")) << location(removed);
  auto grants = store().client("tok-dev").Grants(base::Context::Background(), agent.AgentID);
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->Grants.size(), 1u);
  EXPECT_EQ(grants->Grants[0].Email, "c@x.y");
  // The store's refusal of an address comes back in its words.
  auto invalid = c.fetch("POST", share + "/add", kForm, "emails=not-an-address");
  // The console does not check the form of an address; it passes the piece on and shows the
  // store's answer.
  EXPECT_EQ(location(invalid), share + "?flasherr=invalid+e-mail+%27not-an-address%27");

  // Visibility: the words exactly, nothing else.
  for (std::string bad : {"Public", "+public", "public+", "private", ""}) {
    // "+public" and "public+" decode to the word with a space before or after it, so these cases
    // show that the value is not trimmed.
    auto r = c.fetch("POST", share + "/visibility", kForm, "visibility=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "visibility must be public or shared\n");
  }
  EXPECT_EQ(location(c.fetch("POST", share + "/visibility", kForm, "visibility=public")),
            share + "?flash=Listed+in+the+public+store.");
  EXPECT_NE(c.fetch("GET", share).body.find("Make private"), std::string::npos);
  // The agent is public now, so the same push ends with the other sentence.
  auto third = c.fetch("POST", "/studio/pushy/push");
  EXPECT_NE(location(third).find("Anyone+who+installs+it+now+gets+this+release."), std::string::npos);
  EXPECT_EQ(location(c.fetch("POST", share + "/visibility", kForm, "visibility=shared")),
            share + "?flash=Now+private%3A+out+of+the+public+store.");
  // The offer to list returns only because this user was linked with canList set.
  EXPECT_NE(c.fetch("GET", share).body.find("List publicly"), std::string::npos);
}

TEST_F(StudioStore, ShareRoutesReachOnlyTheCallersAgents) {
  store().AddAgent({{"owner", "someone"}, {"slug", "theirs"}, {"visibility", "shared"}});
  // The id is read through the admin route because the caller's own list does not contain this
  // agent.
  auto theirs = store().Admin("/_admin/agents");
  std::string otherID;
  for (auto& a : theirs) {
    if (a["slug"] == "theirs") otherID = a["agent_id"];
  }
  ASSERT_FALSE(otherID.empty());
  {
    ServedConsole c{deps()};
    // A foreign agent must look as if it did not exist, for reading and for changing alike.
    EXPECT_EQ(c.fetch("GET", "/studio/share/" + otherID).status, 404);
    EXPECT_EQ(c.fetch("POST", "/studio/share/" + otherID + "/add", kForm, "emails=a%40b.c").status, 404);
  }
  {
    // Nothing answers: back to Studio instead.
    ServedConsole c{deps("tok-dev", "http://127.0.0.1:9")};
    // An offline account is not OK(), so the GitHub check is passed over and the failed MyAgents
    // call chooses this message.
    EXPECT_EQ(location(c.fetch("GET", "/studio/share/" + otherID)),
              "/studio?flasherr=Couldn%27t+reach+the+store.+Sharing+needs+a+connection%3B+your+agents+are+safe+here.");
  }
  {
    // Signed in without GitHub (no login of any kind).
    store().Admin("/_admin/user", {{"token", "tok-plain"}, {"user", {{"user_id", "u-plain"}, {"email", "p@x.y"}}}});
    ServedConsole c{deps("tok-plain")};
    // The account is checked before the agent is looked up, so this answer does not depend on
    // whose id is asked for.
    EXPECT_EQ(location(c.fetch("GET", "/studio/share/" + otherID)),
              "/studio?flasherr=Connect+GitHub+first%3A+sharing+is+for+accounts+with+a+GitHub+account+linked.");
  }
  {
    // A session the store refuses.
    ServedConsole c{deps("tok-gone")};
    // An expired account also has Linked false; this makes sure it is told to sign in again and
    // not to connect GitHub.
    EXPECT_EQ(location(c.fetch("GET", "/studio/share/" + otherID)),
              "/studio?flasherr=Your+session+has+ended.+Sign+out+in+Settings+and+sign+in+again.");
  }
  // A project named "share" still reaches its own pages.
  ASSERT_TRUE(qel::CreateStudioProject("share", "").has_value());
  ServedConsole c{deps()};
  // The path has no id after "share", so it must be taken as a project's slug and not as the start
  // of a share path.
  auto own = c.fetch("GET", "/studio/share");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("Valid and ready"), std::string::npos);
}

// Checks two things for each kind of failure: the exact text shown to the user, and that the next
// page fetches the account again.
TEST_F(StudioStore, PushFailuresAreMappedAndMakeTheAccountStale) {
  ASSERT_TRUE(qel::CreateStudioProject("fails", "").has_value());
  struct Case {
    std::string name;
    base::Json fixture;  // empty: the store is not reached
    std::string wantErr;
  };
  const Case cases[] = {
      {"refused with words", {{"status", 401}, {"body", {{"error", "token revoked"}}}}, "token+revoked"},
      // The store client's own sentence for a refusal without words.
      {"refused without words", {{"status", 403}, {"body", ""}}, "The+store+refused+this."},
      {"the store's message", {{"status", 500}, {"body", {{"error", "disk full"}}}}, "disk+full"},
      {"unreachable", nullptr,
       "Couldn%27t+reach+the+store+to+push.+Your+files+are+safe+here%3B+try+again+when+you+are+online."},
  };
  for (const auto& cs : cases) {
    // Each case starts from a fresh store so that no fixture or recorded request carries over,
    // which is why the user has to be linked again.
    store().Reset();
    linkedUser("tok-dev", "dev@example.com", "dev", true);
    std::string url;
    if (cs.fixture.is_null()) {
      url = "http://127.0.0.1:9";
    } else {
      // Copied because the cases are const; method and path are the same for all of them and are
      // added here.
      base::Json f = cs.fixture;
      f["method"] = "POST";
      f["path"] = "/v1/agents/push";
      store().Fixture(f);
    }
    // A new console for each case starts with an empty account cache, so the first GET has to
    // fetch.
    ServedConsole c{deps("tok-dev", url)};
    (void)c.fetch("GET", "/studio");  // the account is cached now
    // Counted once the cache is filled: without staleAccount in the failed push, the second GET
    // would use the cached account and the count would not move.
    size_t meBefore = count("GET", "/v1/me");
    auto r = c.fetch("POST", "/studio/fails/push");
    EXPECT_EQ(location(r), "/studio/fails?flasherr=" + cs.wantErr) << cs.name;
    (void)c.fetch("GET", "/studio");
    // The unreachable case never talks to the test store, so there is no request to count.
    if (url.empty()) {
      EXPECT_EQ(count("GET", "/v1/me"), meBefore + 1) << cs.name;
    }
  }
}

// Delays the first push in the store so that a second one meets the folder's slot while it is
// still held.
TEST_F(StudioStore, ASecondPushWhileOneRunsIsRefused) {
  ASSERT_TRUE(qel::CreateStudioProject("twice", "").has_value());
  // The store holds the first push for a while.
  store().Fixture(
      {{"method", "POST"},
       {"path", "/v1/agents/push"},
       {"delay_ms", 1500},
       {"times", 1},
       {"body",
        {{"agent_id", "ag"}, {"ref", "dev/twice"}, {"seq", 1}, {"version", "0.1.0"}, {"visibility", "shared"}}}});
  ServedConsole c{deps()};
  std::string firstLocation;
  // The thread writes firstLocation by reference, so it may be read only after the join.
  std::thread first([&] { firstLocation = location(c.fetch("POST", "/studio/twice/push")); });
  bool arrived = false;
  // Waits up to 5 s (500 times 10 ms) for the first push to reach the store; posting sooner could
  // let the second push take the slot.
  for (int i = 0; i < 500 && !arrived; i++) {
    arrived = count("POST", "/v1/agents/push") > 0;
    if (!arrived) std::this_thread::sleep_for(10ms);
  }
  // EXPECT rather than ASSERT, because leaving the test here would destroy a thread not yet joined
  // and end the whole program.
  EXPECT_TRUE(arrived);
  auto second = c.fetch("POST", "/studio/twice/push");
  EXPECT_EQ(location(second),
            "/studio/twice?flasherr=A+push+of+this+agent+is+already+under+way%3B+wait+for+it+to+finish.");
  first.join();
  EXPECT_NE(firstLocation.find("flash=Pushed+dev%2Ftwice+0.1.0+%28release+1%29."), std::string::npos) << firstLocation;
  // One request for two posts: the second was refused in the console and never sent.
  EXPECT_EQ(count("POST", "/v1/agents/push"), 1u);
  // Free again afterwards.
  EXPECT_NE(location(c.fetch("POST", "/studio/twice/push")).find("flash=Pushed"), std::string::npos);
}

TEST_F(StudioStore, GrantListFailureStillShowsTheControls) {
  ASSERT_TRUE(qel::CreateStudioProject("grantless", "").has_value());
  ServedConsole c{deps()};
  ASSERT_NE(location(c.fetch("POST", "/studio/grantless/push")).find("flash=Pushed"), std::string::npos);
  auto mine = store().client("tok-dev").MyAgents(base::Context::Background());
  ASSERT_TRUE(mine.has_value() && !mine->Agents.empty());
  std::string id = mine->Agents[0].AgentID;
  // Set only after the push and only for this agent's grants path, so the page still finds the
  // agent. The empty body leaves no store message, which brings out the page's own sentence.
  store().Fixture({{"method", "GET"}, {"path", "/v1/agents/" + id + "/grants"}, {"status", 502}, {"body", ""}});
  auto page = c.fetch("GET", "/studio/share/" + id);
  EXPECT_EQ(page.status, 200);
  // The apostrophe is looked for as an entity because the page text is escaped.
  EXPECT_NE(page.body.find("Couldn&#39;t load who this is shared with"), std::string::npos) << page.body;
  // This path appears in the action of the listing form, which shows that the controls were drawn
  // after the failure.
  EXPECT_NE(page.body.find("/visibility"), std::string::npos);
}

}  // namespace
}  // namespace qelconsole
