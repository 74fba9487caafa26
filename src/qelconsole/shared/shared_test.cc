// Shared-with-me agents in the console: the cache, the section, the guard,
// the trust routes, install and refresh, the background check; and the
// whole story against the local test store.
#include "qel/library/shared.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "httpclient/url.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"
#include "qel/update/update.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/shared/shared_internal.h"
#include "qelconsole/updates/updates_deps.h"
#include "testsupport/env_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Builds an install record without touching the disk. The defaults give an ordinary agent; source
// "shared" also fills in the sharer, which the blocked page prints. A shared record with `ack`
// left false is the pending case the guard stops, and `removed` marks access as withdrawn. The
// folder is a path that should not exist, so a test using these records depends on the record
// alone.
qel::InstalledAgent installed(std::string id, std::string ref, std::string version, std::string source = "",
                              bool ack = false, bool removed = false) {
  qel::InstalledAgent a;
  a.Manifest.AgentID = std::move(id);
  a.Manifest.Ref = std::move(ref);
  a.Manifest.Version = std::move(version);
  a.Manifest.Source = std::move(source);
  a.Manifest.TrustAck = ack;
  a.Manifest.AccessRemoved = removed;
  if (a.Manifest.Source == "shared") {
    a.Manifest.SharedBy = "bob@example.com";
    a.Manifest.SharedByLogin = "bob";
  }
  a.Dir = "/nonexistent/" + a.Manifest.AgentID;
  return a;
}

// One entry of the store's list. The slug is whatever follows the first slash, so "bob/one" gives
// "one"; a reference without a slash gives itself, because npos + 1 wraps round to 0. Both owner
// fields are filled, and tests that need another sharer label blank them afterwards.
qel::SharedAgent listed(std::string id, std::string ref, std::string version) {
  qel::SharedAgent s;
  s.AgentID = std::move(id);
  s.Ref = std::move(ref);
  s.Slug = s.Ref.substr(s.Ref.find('/') + 1);
  s.Version = std::move(version);
  s.OwnerLogin = "bob";
  s.OwnerEmail = "bob@example.com";
  return s;
}

// A fake clock the test moves by hand.
struct fakeClock {
  std::mutex mu;
  // Fifty years of 365 days past the epoch. The cache treats the epoch as "fetch now", so the
  // clock has to start far from it; otherwise an empty cache could look recently filled.
  base::SysTime now = base::SysTime(std::chrono::hours(24 * 365 * 50));
  base::SysTime get() {
    std::lock_guard l(mu);
    return now;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard l(mu);
    now += d;
  }
};

// The installed agents and the store's list, behind the topics' fields.
struct sharedWorld {
  // Guards the fields below while the console's own threads call the fakes. The mutex is not
  // recursive, so a test must release it before calling anything that ends in one of those fakes.
  std::mutex mu;
  std::vector<qel::InstalledAgent> agents;
  // Starts as a successful, empty answer, which is different from a failure: a list that loaded
  // with nothing in it still makes the section show.
  base::Result<std::vector<qel::SharedAgent>> list = std::vector<qel::SharedAgent>{};
  int listCalls = 0;
  int syncCalls = 0;
  std::vector<std::string> acknowledged;
  base::Status ackResult;
  base::Result<qel::SharedSyncReport> syncResult = qel::SharedSyncReport{};
  std::condition_variable syncCv;

  // Every function here captures `this`, so the world has to outlive the console built from it.
  // The tests declare the world first, and locals are destroyed in reverse order. Because the
  // fakes read the fields at call time, a test can change the answers after the console has
  // started.
  DepsOf<RunDeps, StoreDeps> deps() {
    DepsOf<RunDeps, StoreDeps> d;
    d.ListInstalled = [this]() -> base::Result<std::vector<qel::InstalledAgent>> {
      std::lock_guard l(mu);
      return agents;
    };
    // Matches either the id or the reference, as the routes accept both. Anything else is an
    // error, which the guard passes over and the trust routes turn into a 404.
    d.Resolve = [this](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      std::lock_guard l(mu);
      for (const auto& a : agents) {
        if (a.Manifest.AgentID == ref || a.Manifest.Ref == ref) return a;
      }
      return base::Fail(base::Error::New("qel: no installed agent matches"));
    };
    d.SharedList = [this](const base::Context&) -> base::Result<std::vector<qel::SharedAgent>> {
      std::lock_guard l(mu);
      listCalls++;
      return list;
    };
    // Counts the check before returning, even when the prepared result is a failure, and wakes
    // whoever waits on `syncCv`. The background test sleeps on that signal instead of polling.
    d.SyncShared = [this](const base::Context&) -> base::Result<qel::SharedSyncReport> {
      std::lock_guard l(mu);
      syncCalls++;
      syncCv.notify_all();
      return syncResult;
    };
    // Notes the reference before answering, so an attempt that `ackResult` makes fail is counted
    // too. It leaves `agents` as it was: a pending agent stays pending after it is accepted, and
    // accepting it again records it again.
    d.Acknowledge = [this](const std::string& ref) -> base::Status {
      std::lock_guard l(mu);
      acknowledged.push_back(ref);
      return ackResult;
    };
    // Copies the listing into the result's manifest and adds nothing to `agents`. `Upgraded`
    // becomes true when an agent with the same id is already there, which is what makes the
    // install message say "Updated" instead of "Installed".
    d.InstallShared = [this](const base::Context&, const qel::SharedAgent& s) -> base::Result<qel::InstallResult> {
      qel::InstallResult res;
      res.Manifest.AgentID = s.AgentID;
      res.Manifest.Ref = s.Ref;
      res.Manifest.Version = s.Version;
      res.Manifest.Source = "shared";
      res.Manifest.SharedBy = s.OwnerEmail;
      res.Manifest.SharedByLogin = s.OwnerLogin;
      std::lock_guard l(mu);
      for (const auto& a : agents) res.Upgraded = res.Upgraded || a.Manifest.AgentID == s.AgentID;
      return res;
    };
    return d;
  }
  int listed() {
    std::lock_guard l(mu);
    return listCalls;
  }
};

std::string location(const httpserver::testing::RawResponse& r) { return r.header("Location"); }

// The address the shared routes redirect to, with the message as one query value. `key` is "flash"
// for success and "flasherr" for failure. Escaping turns "Installed bob/secret" into
// "Installed+bob%2Fsecret", so comparing whole addresses checks the exact wording as well.
std::string libraryFlash(std::string_view key, std::string_view text) {
  return "/library?" + std::string(key) + "=" + httpclient::QueryEscape(text);
}

// Encodes the pairs in the order given, escaping both names and values, so a `next` holding its
// own "?" and "=" arrives as a single field. No pairs give an empty body.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += "&";
    out += httpclient::QueryEscape(k) + "=" + httpclient::QueryEscape(v);
  }
  return out;
}

// Walks one console through a single timeline, so each step depends on those before it. Fetches
// happen at 0 s, 61 s and, forced, 62 s. At 122 s the list is exactly 60 s old and counts as
// stale; that fetch fails. The failure is still served at 136 s, retried at 138 s, and replaced by
// a success at 154 s, which is still cached at 184 s.
TEST(SharedCache, FreshnessFollowsTheClockAndTheOutcome) {
  struct step {
    const char* name;
    bool fail;  // the store's answer from this step on
    std::chrono::seconds advance;
    bool force;
    int wantCalls;  // store calls so far
  };
  const step steps[] = {
      {"first visit fetches", false, 0s, false, 1},  {"59 s later: cached", false, 59s, false, 1},
      {"61 s after the fetch", false, 2s, false, 2}, {"forced within the minute", false, 1s, true, 3},
      {"failure is fetched", true, 60s, false, 4},   {"14 s after a failure: cached", true, 14s, false, 4},
      {"16 s after a failure", true, 2s, false, 5},  {"success after the failure", false, 16s, false, 6},
      {"then cached again", false, 30s, false, 6},
  };
  sharedWorld world;
  fakeClock clock;
  auto s = newConsole(world.deps());
  // Set before the first read, so the time stored with each fetch and the time it is compared with
  // come from the same hand-moved clock.
  ServerPeer::setClock(*s, [&] { return clock.get(); });
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    {
      // The lock covers only the change of answer. `sharedWithMe` may call the fake list, which
      // takes the same mutex, so holding it any longer would deadlock.
      std::lock_guard l(world.mu);
      if (st.fail) {
        world.list = base::Fail(base::Error::New("qel: request /v1/shared: unreachable"));
      } else {
        world.list = std::vector<qel::SharedAgent>{listed("a1", "bob/one", "1.0")};
      }
    }
    clock.advance(st.advance);
    auto got = sharedWithMe(ServerPeer::runtime(*s), base::Context::Background(), st.force);
    // Holds for the cached steps too: at 14 s after a failure the reader gets the stored error
    // back, not the last good list.
    EXPECT_EQ(got.has_value(), !st.fail);
    EXPECT_EQ(world.listed(), st.wantCalls);
  }
  ServerPeer::close(*s);
}

TEST(SharedCache, SignedOutWithAccountsOnAsksNothing) {
  sharedWorld world;
  world.agents = {installed("a1", "bob/one", "1.0", "shared", true)};
  DepsOf<RunDeps, StoreDeps, AccountDeps> d = world.deps();
  // A default config carries no token, so this session is a signed-out one. Supplying `Session` is
  // what makes the console look at the sign-in at all; the tests built from the world alone have
  // none and reach the list directly.
  d.Session = [] { return qel::Config{}; };
  auto s = newConsole(d);
  // Forced on purpose: a forced read skips the freshness test, yet it must still stop at the
  // sign-in check before any store call.
  auto got = sharedWithMe(ServerPeer::runtime(*s), base::Context::Background(), true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(qel::ErrNotSignedIn));
  auto sec = buildSharedSection(ServerPeer::runtime(*s), base::Context::Background(), world.agents);
  // Hidden even though the world holds an acknowledged shared install. Being signed out is treated
  // differently from a store that cannot be reached, where the same install would keep the section
  // visible.
  EXPECT_FALSE(sec.Show);
  auto rep = syncSharedOnce(ServerPeer::runtime(*s), base::Context::Background());
  ASSERT_FALSE(rep);
  EXPECT_TRUE(rep.error().Is(qel::ErrNotSignedIn));
  // The errors above could also have come from a store that was asked and said no. The two
  // counters show that neither the list nor the check got that far.
  EXPECT_EQ(world.listed(), 0);
  EXPECT_EQ(world.syncCalls, 0);
  ServerPeer::close(*s);
}

TEST(SharedSection, Flags) {
  // The two kinds of failure the section tells apart. An error wrapping `ErrServerRefused` sets
  // `Expired`; the plain one sets `Offline`. The kind decides, not the wording.
  const base::Error refused = base::Error::Wrap(qel::ErrServerRefused, "qel: the server refused this: expired");
  const base::Error offline = base::Error::New("qel: request /v1/shared: connection refused");
  struct tc {
    const char* name;
    std::vector<qel::InstalledAgent> agents;
    base::Error err;
    bool show, offline, expired;
  };
  // `Show` needs either a list that loaded or at least one shared install. `Offline` and `Expired`
  // are set from the error whatever `Show` says, so the second and last cases have a flag raised
  // on a section that is not drawn. An ordinary install, with no "shared" source, does not count.
  const std::vector<tc> cases = {
      {"nothing shared, list loads", {}, {}, true, false, false},
      {"no shared install, list fails", {installed("p", "x/p", "1")}, offline, false, true, false},
      {"shared install, list fails", {installed("a1", "bob/one", "1.0", "shared")}, offline, true, true, false},
      {"shared install, sign-in refused", {installed("a1", "bob/one", "1.0", "shared")}, refused, true, false, true},
      {"no shared install, sign-in refused", {}, refused, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharedWorld world;
    // An empty error tests as false and leaves the world's successful empty list in place, which
    // is the "list loads" case.
    if (c.err) world.list = base::Fail(c.err);
    auto s = newConsole(world.deps());
    auto sec = buildSharedSection(ServerPeer::runtime(*s), base::Context::Background(), c.agents);
    EXPECT_EQ(sec.Show, c.show);
    EXPECT_EQ(sec.Offline, c.offline);
    EXPECT_EQ(sec.Expired, c.expired);
    EXPECT_TRUE(sec.Available.empty());
    ServerPeer::close(*s);
  }

  // The tiles: the store's order, each with its one action.
  sharedWorld world;
  world.list = std::vector<qel::SharedAgent>{listed("same", "bob/same", "1.0"), listed("newer", "bob/newer", "2.0"),
                                             listed("gone", "bob/gone", "1.0"), listed("fresh", "bob/fresh", "1.0"),
                                             listed("blank", "bob/blank", "")};
  world.list->back().OwnerLogin = "";
  // Each record meets the listing with the same id: equal versions, 1.0 against a listed 2.0, a
  // record whose access was removed although the store lists it again, and 0.1 against an empty
  // listed version. "fresh" has no record here.
  std::vector<qel::InstalledAgent> agents = {
      installed("same", "bob/same", "1.0", "shared", true), installed("newer", "bob/newer", "1.0", "shared"),
      installed("gone", "bob/gone", "1.0", "shared", true, true), installed("blank", "bob/blank", "0.1", "shared")};
  auto s = newConsole(world.deps());
  auto sec = buildSharedSection(ServerPeer::runtime(*s), base::Context::Background(), agents);
  // An assertion rather than an expectation, because the loop below indexes five entries and would
  // read past the end of a shorter list.
  ASSERT_EQ(sec.Available.size(), 5u);
  struct want {
    std::string id;
    bool installed, update, reinstall;
    std::string by;
  };
  // An update comes on top of being installed, so "newer" has both flags. "gone" counts as not
  // installed and asks for a reinstall, since its record is switched off. "blank" shows that an
  // empty listed version against 0.1 is still offered as an update.
  const want wants[] = {{"same", true, false, false, "bob (bob@example.com)"},
                        {"newer", true, true, false, "bob (bob@example.com)"},
                        {"gone", false, false, true, "bob (bob@example.com)"},
                        {"fresh", false, false, false, "bob (bob@example.com)"},
                        {"blank", true, true, false, "bob@example.com"}};
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(sec.Available[i].ID, wants[i].id);
    EXPECT_EQ(sec.Available[i].Installed, wants[i].installed);
    EXPECT_EQ(sec.Available[i].Update, wants[i].update);
    EXPECT_EQ(sec.Available[i].Reinstall, wants[i].reinstall);
    EXPECT_EQ(sec.Available[i].SharedBy, wants[i].by);
  }
  EXPECT_TRUE(sec.Show);
  ServerPeer::close(*s);
}

TEST(SafeNext, OnlyLocalAddressesPass) {
  const std::string fb = "/agents/a1/chat";
  struct tc {
    std::string in, want;
  };
  // The refused shapes are those a browser could take to another host or scheme. Browsers read a
  // backslash like a slash and drop tabs and line breaks inside an address, so "/", tab,
  // "/evil.example" would become "//evil.example". Escapes are checked but not decoded: "/x%2Fy"
  // comes back as it went in, while "%zz", "%2" and a lone "%" fall back. The case with a NUL
  // gives its length, because a plain literal would end at "/x" and pass.
  const std::vector<tc> cases = {
      {"/agents/a1/chat", "/agents/a1/chat"},
      {"  /agents/a1/chat?x=1&y=%20z  ", "/agents/a1/chat?x=1&y=%20z"},
      {"/flows/chat?members=a&members=b", "/flows/chat?members=a&members=b"},
      {"", fb},
      {"   ", fb},
      {"//evil.example/x", fb},
      {"https://evil.example/x", fb},
      {"http:/x", fb},
      {"javascript:alert(1)", fb},
      {"/\\evil.example", fb},
      {"/a\\b", fb},
      {"agents/a1/chat", fb},
      {"/\t/evil.example", fb},
      {"/\n/evil.example", fb},
      {"/x\ry", fb},
      {"/x\r\n", "/x"},  // trailing white space is trimmed first
      {std::string("/x\0y", 4), fb},
      {"/x\x7f", fb},
      {"/x%zz", fb},
      {"/x%2", fb},
      {"/x%", fb},
      {"/x%2Fy", "/x%2Fy"},
  };
  for (const auto& c : cases) {
    // Quoted so that control characters in a failing input can be read in the test's output.
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(safeNext(c.in, fb), c.want);
  }
}

TEST(SharedRefreshMessage, Parts) {
  struct tc {
    qel::SharedSyncReport rep;
    std::string want;
  };
  // The fields are the number of shared installs checked, then the references removed, restored,
  // and a last group that does not affect the message: "bob/pub" appears in no expected text. A
  // count of 0 has its own sentence. References within a part are joined by commas and the two
  // parts by a semicolon, removals first.
  const std::vector<tc> cases = {
      {{0, {}, {}, {}}, "Checked: nothing installed from a share."},
      {{2, {}, {}, {"bob/pub"}}, "Checked: everything shared with you is still shared."},
      {{2, {"bob/a", "bob/b"}, {}, {}}, "Checked: access removed for bob/a, bob/b."},
      {{1, {}, {"bob/c"}, {}}, "Checked: access restored for bob/c (install it again)."},
      {{3, {"bob/a"}, {"bob/c"}, {"bob/pub"}},
       "Checked: access removed for bob/a; access restored for bob/c (install it again)."},
  };
  for (const auto& c : cases) EXPECT_EQ(sharedRefreshMessage(c.rep), c.want);
}

TEST(SharedErrText, Words) {
  // Built from the sentinel's own message, so the test keeps to whatever prefix it has. Only the
  // store's words after that prefix and the colon are shown to the user.
  EXPECT_EQ(sharedErrText(base::Error::Wrap(qel::ErrServerRefused,
                                            std::string(qel::ErrServerRefused.message()) + ": your session ended")),
            "your session ended");
  EXPECT_EQ(sharedErrText(qel::ErrNotSignedIn), "Sign in first.");
  // An error of no known kind keeps its technical text to itself; the user gets the fixed
  // connection sentence in its place.
  EXPECT_EQ(sharedErrText(base::Error::New("qel: request /v1/shared: timeout")),
            "Couldn't reach the store. Shared agents need a connection to install; the ones you already have still "
            "run.");
}

// Calls the guard directly with a bare writer, so the result shows what the guard alone wrote.
// That makes it possible to check that it leaves the response untouched when it returns false.
TEST(GuardShared, GetAndPost) {
  sharedWorld world;
  world.agents = {installed("ok", "me/ok", "1"), installed("acked", "bob/acked", "1", "shared", true),
                  installed("pending", "bob/pending", "1", "shared"),
                  installed("gone", "bob/gone", "1", "shared", true, true)};
  ServedConsole c{world.deps()};
  struct tc {
    const char* name;
    std::vector<std::string> refs;
    std::string method;
    bool answered;
    int status;
    std::string location;
  };
  // Contains "?", "&" and "=" so that a trust address built without escaping would split it into
  // several parameters and fail the comparison.
  const std::string next = "/agents/x/chat?a=1&b=2";
  // Unknown references are skipped, and so are ordinary or acknowledged ones ahead of the one that
  // matters. A removed agent gets a page only for GET and HEAD; a POST is sent back to `next`,
  // whose own GET then shows the block. In the last case "pending" stands before "gone" and the
  // trust page wins.
  const std::vector<tc> cases = {
      {"ordinary and acknowledged pass", {"ok", "acked", "unknown"}, "GET", false, 0, ""},
      {"removed, GET: blocked page", {"ok", "gone"}, "GET", true, 403, ""},
      {"removed, HEAD: blocked page", {"gone"}, "HEAD", true, 403, ""},
      {"removed, POST: back", {"gone"}, "POST", true, 303, next},
      {"pending, GET: trust page",
       {"pending"},
       "GET",
       true,
       303,
       "/agents/pending/trust?next=" + httpclient::QueryEscape(next)},
      {"pending, POST: trust page",
       {"ok", "pending", "gone"},
       "POST",
       true,
       303,
       "/agents/pending/trust?next=" + httpclient::QueryEscape(next)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    httpserver::ResponseWriter w;
    httpserver::Request r;
    r.method = t.method;
    bool answered = guardShared(ServerPeer::runtime(*c.console), w, r, t.refs, next);
    EXPECT_EQ(answered, t.answered);
    if (!answered) {
      // The caller goes on to write its own page when the guard passes, so not even a status line
      // may have been sent.
      EXPECT_FALSE(w.wrote_header());
      continue;
    }
    EXPECT_EQ(w.status(), t.status);
    // For the blocked page the expected value is empty: a 403 must not carry a redirect as well.
    EXPECT_EQ(w.header().Get("Location"), t.location);
    if (t.status == 403) {
      EXPECT_NE(w.body().find("gone is switched off"), std::string::npos);
      EXPECT_NE(w.body().find("bob (bob@example.com)"), std::string::npos);
    }
  }
}

TEST(TrustRoutes, PageAcceptAndOnward) {
  sharedWorld world;
  world.agents = {installed("pending", "bob/pending", "1", "shared"),
                  installed("acked", "bob/acked", "1", "shared", true), installed("plain", "me/plain", "1"),
                  installed("gone", "bob/gone", "1", "shared", true, true)};
  ServedConsole c{world.deps()};
  // Differs from the agent's plain chat address by its query, so the checks can tell a `next` that
  // was kept from one that fell back to the chat.
  const std::string next = "/agents/pending/chat?x=1";
  const std::string q = "?next=" + httpclient::QueryEscape(next);

  // The notice is shown while pending, with the next address kept.
  auto page = c.fetch("GET", "/agents/pending/trust" + q);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"/agents/pending/chat?x=1\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/agents/pending/trust\""), std::string::npos);
  // A hostile next falls back to the chat address.
  page = c.fetch("GET", "/agents/pending/trust?next=" + httpclient::QueryEscape("/\t/evil.example"));
  // The tab makes this address unacceptable, so the form's hidden value is the chat address
  // without "?x=1". The check happens when the page is drawn, before anything is posted.
  EXPECT_NE(page.body.find("value=\"/agents/pending/chat\""), std::string::npos);
  // Not needed: straight on.
  for (const char* id : {"acked", "plain"}) {
    // Neither agent has a pending notice, so the page redirects at once. The same filter applies
    // on this path: a local `next` is followed, and one with a host is replaced by that agent's
    // own chat.
    auto r = c.fetch("GET", std::string("/agents/") + id + "/trust" + q);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), next);
    r = c.fetch("GET", std::string("/agents/") + id + "/trust?next=https://evil.example/");
    EXPECT_EQ(location(r), std::string("/agents/") + id + "/chat");
  }
  EXPECT_EQ(c.fetch("GET", "/agents/nobody/trust").status, 404);
  EXPECT_EQ(c.fetch("POST", "/agents/nobody/trust", kForm, "next=/").status, 404);

  // Accepting records it by id and goes on.
  auto r = c.fetch("POST", "/agents/pending/trust", kForm, formBody({{"next", next}}));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(location(r), next);
  // A refused `next` changes only where the user lands. The acceptance itself still counts, which
  // is why two entries are expected below, both holding the id and not the reference
  // "bob/pending".
  r = c.fetch("POST", "/agents/pending/trust", kForm, formBody({{"next", "//evil.example/"}}));
  EXPECT_EQ(location(r), "/agents/pending/chat");
  EXPECT_EQ(world.acknowledged, (std::vector<std::string>{"pending", "pending"}));
  // A removed agent records nothing and goes to its chat (the blocked page).
  r = c.fetch("POST", "/agents/gone/trust", kForm, formBody({{"next", next}}));
  EXPECT_EQ(location(r), "/agents/gone/chat");
  // Still 2: for an agent whose access was removed, the route redirects without calling
  // `Acknowledge`, although the posted `next` was acceptable.
  EXPECT_EQ(world.acknowledged.size(), 2u);
  // A failure to record.
  world.ackResult = base::Fail(base::Error::New("qel: write manifest: disk full"));
  r = c.fetch("POST", "/agents/pending/trust", kForm, formBody({{"next", next}}));
  // The failure goes to the library page instead of the chat, where the notice would only come up
  // again. The error's leading "qel: " is dropped from the text shown.
  EXPECT_EQ(location(r), libraryFlash("flasherr", "Couldn't record that: write manifest: disk full"));
  // Bad forms.
  EXPECT_EQ(c.fetch("POST", "/agents/pending/trust", kForm, "next=%zz").status, 400);
  // A body over the route's 16 KiB limit is refused before its handler.
  EXPECT_EQ(c.fetch("POST", "/agents/pending/trust", kForm, "next=/" + std::string(16384, 'a')).status, 413);
  // The third entry is the attempt that failed to record, since the fake notes the call before
  // failing. The malformed and the oversized form added none.
  EXPECT_EQ(world.acknowledged.size(), 3u);
}

// A multipart chat post of these fields (no files).
std::string chatPost(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The boundary "XB" has to match the one named in the Content-Type header the test sends. Fields
  // keep their order and may repeat, which is how a flow posts several `members`.
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--XB\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  return b + "--XB--\r\n";
}

TEST(GuardShared, ChatRoutes) {
  testsupport::TempHome home;
  sharedWorld world;
  world.agents = {installed("ok", "me/ok", "1"), installed("acked", "bob/acked", "1", "shared", true),
                  installed("pending", "bob/pending", "1", "shared"),
                  installed("gone", "bob/gone", "1", "shared", true, true)};
  // Atomic because a sent prompt runs in a background task of the console while the test reads the
  // count.
  std::atomic<int> runs{0};
  auto d = world.deps();
  d.Run = [&](const base::Context&, const std::string&, const qel::RunOptions&) -> base::Result<qel::RunResult> {
    runs++;
    qel::RunResult r;
    r.OK = true;
    r.Result = base::Json{{"answer", "ran"}};
    return r;
  };
  // Counted together with single runs, so one number covers both ways of starting work.
  d.RunFlow = [&](const base::Context&, const std::vector<std::string>&, const qel::RunOptions&,
                  const qel::FlowMemberFunc&) {
    runs++;
    qel::FlowOutcome o;
    o.Result.OK = true;
    return o;
  };
  ServedConsole c{d};
  const std::vector<std::string> mp = {"Content-Type: multipart/form-data; boundary=XB"};
  auto trust = [](std::string id, std::string next) {
    return "/agents/" + id + "/trust?next=" + httpclient::QueryEscape(next);
  };
  struct tc {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> fields;  // POST only
    int status;
    std::string location;
    std::string bodyHas;
  };
  // A page request keeps its address as asked, even with a flash text or a reference in the path,
  // while a send returns to the chat under the agent's id. A flow's send has its address in the
  // form, so it is rebuilt from the fields: the prompt is left out, the names are sorted, and the
  // members keep their order. The thread fragment answers 200 for a pending agent, as it is not
  // guarded.
  const std::vector<tc> cases = {
      {"pending, page: the notice, then the page as asked",
       "GET",
       "/agents/pending/chat?flasherr=x",
       {},
       303,
       trust("pending", "/agents/pending/chat?flasherr=x"),
       ""},
      {"pending by reference",
       "GET",
       "/agents/bob%2Fpending/chat",
       {},
       303,
       trust("pending", "/agents/bob%2Fpending/chat"),
       ""},
      {"pending, send: the notice, then the chat",
       "POST",
       "/agents/bob%2Fpending/chat",
       {{"prompt", "hi"}},
       303,
       trust("pending", "/agents/pending/chat"),
       ""},
      {"removed, page: blocked", "GET", "/agents/gone/chat", {}, 403, "", "gone is switched off"},
      {"removed, send: back to the chat",
       "POST",
       "/agents/gone/chat",
       {{"prompt", "hi"}},
       303,
       "/agents/gone/chat",
       ""},
      {"flow with a removed member, page: blocked",
       "GET",
       "/flows/chat?members=ok&members=gone",
       {},
       403,
       "",
       "gone is switched off"},
      {"flow with a pending member, send",
       "POST",
       "/flows/chat",
       {{"members", "ok"}, {"members", "pending"}, {"strategy_mode", "loop"}, {"max_turns", "3"}, {"prompt", "hi"}},
       303,
       trust("pending", "/flows/chat?max_turns=3&members=ok&members=pending&strategy_mode=loop"),
       ""},
      {"the thread fragment is not guarded", "GET", "/agents/pending/chat/thread", {}, 200, "", "No conversation yet"},
      {"acknowledged, page", "GET", "/agents/acked/chat", {}, 200, "", "bob/acked"},
      {"ordinary flow, page", "GET", "/flows/chat?members=ok&members=acked", {}, 200, "", "ok \u2192 acked"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = t.method == "GET" ? c.fetch("GET", t.target) : c.fetch("POST", t.target, mp, chatPost(t.fields));
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(location(r), t.location);
    // Redirect cases leave this empty, since what matters there is the address and not the body.
    if (!t.bodyHas.empty()) {
      EXPECT_NE(r.body.find(t.bodyHas), std::string::npos) << r.body;
    }
  }
  // Nothing guarded was recorded or run.
  EXPECT_TRUE(c.store().recent(10).empty());
  EXPECT_EQ(runs.load(), 0);
  // Acknowledged and ordinary agents run.
  auto sent = c.fetch("POST", "/agents/acked/chat", mp, chatPost({{"prompt", "hi"}}));
  EXPECT_EQ(location(sent), "/agents/acked/chat");
  // The flow has acked as a member: it waits until acked's own run is over,
  // or the busy refusal answers.
  ASSERT_TRUE(ServerPeer::waitTasks(*c.console, 20s));
  sent = c.fetch("POST", "/flows/chat", mp, chatPost({{"members", "ok"}, {"members", "acked"}, {"prompt", "hi"}}));
  EXPECT_EQ(location(sent), "/flows/chat?members=ok&members=acked");
  // The redirect is sent before the run is over, so the counts below are settled only once the
  // tasks have finished.
  ASSERT_TRUE(ServerPeer::waitTasks(*c.console, 20s));
  // One single run and one flow run. The flow counts once, not once for each of its two members.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(c.store().recent(10).size(), 2u);
}

TEST(SharedSection, OnTheLibraryPage) {
  testsupport::TempHome home;
  sharedWorld world;
  // The removed agent is both installed and listed again by the store, which is what produces the
  // "install again" tile; "new1" has no record and gets the plain install form.
  world.agents = {installed("gone", "bob/gone", "1", "shared", true, true), installed("mine", "me/mine", "1")};
  world.list = std::vector<qel::SharedAgent>{listed("new1", "bob/fresh", "2.0"), listed("gone", "bob/gone", "1")};
  ServedConsole c{world.deps()};
  auto page = c.fetch("GET", "/library");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Shared with me"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"agent_id\" value=\"new1\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Access restored \u2014 install again"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/shared/refresh\""), std::string::npos);
  EXPECT_NE(page.body.find("access removed"), std::string::npos);
  // Without shared installs and without the list, no section.
  world.agents = {installed("mine", "me/mine", "1")};
  world.list = base::Fail(base::Error::New("qel: request /v1/me/shared: unreachable"));
  // A second console is needed because the first has just cached a good list, which would be
  // served for up to 60 s and hide the failure.
  ServedConsole quiet{world.deps()};
  page = quiet.fetch("GET", "/library");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Shared with me"), std::string::npos);
}

TEST(UpdateBanner, OnTheHomePage) {
  testsupport::TempHome home;
  struct tc {
    const char* name;
    std::string current;
    std::vector<std::string> versions;  // newest first
    bool fails;
    std::string banner;  // "" for none
  };
  // Only the first entry of the list is compared with the running version. With 1.1.5 running and
  // 1.1.0 listed first, there is no banner even though 1.2.0 stands second. A failing or empty
  // list costs the page its banner and nothing more.
  const std::vector<tc> cases = {
      {"newest is newer", "1.0.0", {"1.2.0", "1.1.0"}, false, "Beta release 1.2.0 is available"},
      {"only an older one is newer: none", "1.1.5", {"1.1.0", "1.2.0"}, false, ""},
      {"this build", "1.2.0", {"1.2.0"}, false, ""},
      {"empty list", "1.0.0", {}, false, ""},
      {"the list fails", "1.0.0", {}, true, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    DepsOf<RunDeps, UpdateDeps> d;
    d.ListInstalled = [] { return base::Result<std::vector<qel::InstalledAgent>>(std::vector<qel::InstalledAgent>{}); };
    d.CurrentVersion = t.current;
    d.Releases = [&](const base::Context&) -> base::Result<qel::FetchedReleases> {
      if (t.fails) return base::Fail(base::Error::New("qel: release manifest returned 500"));
      qel::FetchedReleases f;
      for (const auto& v : t.versions) {
        releases::Release r;
        r.Version = v;
        f.Manifest.Releases.push_back(r);
      }
      return f;
    };
    ServedConsole c{d};
    auto page = c.fetch("GET", "/");
    // Checked for the failing list as well: the home page must load whatever the release list
    // answers.
    ASSERT_EQ(page.status, 200);
    if (t.banner.empty()) {
      EXPECT_EQ(page.body.find("is available"), std::string::npos);
    } else {
      EXPECT_NE(page.body.find(t.banner), std::string::npos) << page.body;
      EXPECT_NE(page.body.find("href=\"/updates\""), std::string::npos);
    }
  }
}

TEST(SharedInstall, ForcesTheListAndNamesTheSharer) {
  sharedWorld world;
  world.list = std::vector<qel::SharedAgent>{listed("a1", "bob/one", "1.0"), listed("a2", "bob/two", "2.0")};
  (*world.list)[1].OwnerLogin = "";
  (*world.list)[1].OwnerEmail = "";
  // Version 0.9 of "a1" is already installed, so its install reads as an update, while "a2" has no
  // record and reads as new.
  world.agents = {installed("a1", "bob/one", "0.9", "shared")};
  ServedConsole c{world.deps()};
  // A fresh cache does not spare the install its fetch.
  (void)buildSharedSection(ServerPeer::runtime(*c.console), base::Context::Background(), world.agents);
  // Sets the starting point: the list is now cached and fresh, so the rise to 2 below can only
  // come from the install's own fetch.
  ASSERT_EQ(world.listed(), 1);

  // In a form body "+" stands for a space, so the route receives " a1 " and has to trim it before
  // looking for the id in the list.
  auto r = c.fetch("POST", "/shared/install", kForm, "agent_id=+a1+");
  EXPECT_EQ(world.listed(), 2);
  EXPECT_EQ(location(r), libraryFlash("flash",
                                      "Updated bob/one 1.0. It was shared with you by bob (bob@example.com); you will "
                                      "see a short notice before its first run."));
  r = c.fetch("POST", "/shared/install", kForm, "agent_id=a2");
  EXPECT_EQ(location(r), libraryFlash("flash",
                                      "Installed bob/two 2.0. It was shared with you by someone; you will see a short "
                                      "notice before its first run."));
  r = c.fetch("POST", "/shared/install", kForm, "agent_id=a3");
  // The id is looked up in the list just fetched, so an agent that is no longer shared is refused
  // by name of the problem and no install is tried.
  EXPECT_EQ(location(r), libraryFlash("flasherr", "That agent isn't shared with you (anymore)."));
  world.list = base::Fail(qel::ErrNotSignedIn);
  r = c.fetch("POST", "/shared/install", kForm, "agent_id=a1");
  EXPECT_EQ(location(r), libraryFlash("flasherr", "Sign in first."));
  EXPECT_EQ(c.fetch("POST", "/shared/install", kForm, "agent_id=%zz").status, 400);
  // "agent_id=" is 9 bytes, so the body is 16389 bytes, 5 over the limit. The malformed form
  // before it is small enough to reach the handler and gets 400 instead.
  EXPECT_EQ(c.fetch("POST", "/shared/install", kForm, "agent_id=" + std::string(16380, 'a')).status, 413);
}

TEST(SharedRefresh, ChecksAndEmptiesTheCache) {
  sharedWorld world;
  world.list = std::vector<qel::SharedAgent>{listed("a1", "bob/one", "1.0")};
  // Two shared installs checked, one of them withdrawn. The other two groups are empty, so the
  // message has a single part.
  world.syncResult = qel::SharedSyncReport{2, {"bob/one"}, {}, {}};
  ServedConsole c{world.deps()};
  auto r = c.fetch("POST", "/shared/refresh");
  EXPECT_EQ(location(r), libraryFlash("flash", "Checked: access removed for bob/one."));
  EXPECT_EQ(world.syncCalls, 1);
  EXPECT_EQ(world.listed(), 1);  // fetched afresh after the check
  // The next section is served from that fetch.
  (void)buildSharedSection(ServerPeer::runtime(*c.console), base::Context::Background(), {});
  EXPECT_EQ(world.listed(), 1);
  world.syncResult = base::Fail(base::Error::New("qel: request /v1/shared: unreachable"));
  r = c.fetch("POST", "/shared/refresh");
  // The text "x" stands for any error of no special kind; the helper gives the same connection
  // sentence for it as for the failure above.
  EXPECT_EQ(location(r), libraryFlash("flasherr", sharedErrText(base::Error::New("x"))));
  // A failed check ends the request there, with no second store call for the list.
  EXPECT_EQ(world.listed(), 1);
}

// Two checks at once (the background one and "Check for changes") run one
// after the other.
TEST(SharedSync, ChecksNeverOverlap) {
  // `inside` counts the checks running at this moment and `most` keeps the highest value seen.
  // With the checks taking turns it stays at 1; an overlap would push it to 2 or more.
  std::atomic<int> inside{0}, most{0}, calls{0};
  DepsOf<StoreDeps> d;
  d.SyncShared = [&](const base::Context&) -> base::Result<qel::SharedSyncReport> {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // widens the window an overlap would need
    --inside;
    calls++;
    return qel::SharedSyncReport{};
  };
  auto s = newConsole(d);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] { (void)syncSharedOnce(ServerPeer::runtime(*s), base::Context::Background()); });
  for (auto& t : ts) t.join();
  // All four must have run. Without this, a second caller turned away instead of made to wait
  // would also leave the peak at 1.
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(most.load(), 1);
  ServerPeer::close(*s);
}

// An install of a shared agent and a check both rewrite install records:
// one waits for the other.
TEST(SharedSync, AnInstallNeverOverlapsACheck) {
  sharedWorld world;
  world.list = std::vector<qel::SharedAgent>{listed("a1", "bob/one", "1.0")};
  std::atomic<int> inside{0}, most{0}, installs{0};
  auto d = world.deps();
  // Used by both fakes, so an install and a check raise the same counter and an overlap between
  // the two kinds shows as well as one within a kind.
  auto enter = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);  // widens the window an overlap would need
    --inside;
  };
  d.SyncShared = [&](const base::Context&) -> base::Result<qel::SharedSyncReport> {
    enter();
    return qel::SharedSyncReport{};
  };
  // Taken out before the field is replaced, as the new function ends by calling the old one; going
  // through `d.InstallShared` by then would call itself.
  auto install = d.InstallShared;
  d.InstallShared = [&, install](const base::Context& ctx, const qel::SharedAgent& a) {
    enter();
    installs++;
    return install(ctx, a);
  };
  ServedConsole c{d};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    // Three checks and three installs start together. The installs go through the route, because
    // the lock under test is taken there and not in the fake.
    ts.emplace_back([&] { (void)syncSharedOnce(ServerPeer::runtime(*c.console), base::Context::Background()); });
    ts.emplace_back([&] { (void)c.fetch("POST", "/shared/install", kForm, "agent_id=a1"); });
  }
  for (auto& t : ts) t.join();
  // Each install has to wait its turn and then go ahead; none may be dropped because a check was
  // running.
  EXPECT_EQ(installs.load(), 3);
  EXPECT_EQ(most.load(), 1);
}

TEST(SharedBackground, RunsAfterTheFirstDelayThenEachInterval) {
  sharedWorld world;
  auto s = newConsole(world.deps());
  *ServerPeer::runtime(*s)->sharedTiming = sharedTimings{20ms, 20ms};
  // The short timings are put in place before this call, since the task waits by them. With the
  // defaults, 10 s and then 3 hours, the third check would be far beyond this test's patience.
  ServerPeer::startBackground(*s);
  {
    std::unique_lock l(world.mu);
    // Waiting releases `mu`, which the fake needs in order to count. Three checks take at least
    // the first delay and two intervals, 60 ms in all; the 10 s is only a ceiling for a slow
    // machine.
    EXPECT_TRUE(world.syncCv.wait_for(l, 10s, [&] { return world.syncCalls >= 3; }));
  }
  ServerPeer::close(*s);
  int after = world.syncCalls;
  // Three intervals long, so a task that was still alive would have had time for another check.
  std::this_thread::sleep_for(60ms);  // a check after Close would show here
  EXPECT_EQ(world.syncCalls, after);
}

TEST(SharedBackground, CloseBeforeTheFirstCheck) {
  sharedWorld world;
  auto s = newConsole(world.deps());
  *ServerPeer::runtime(*s)->sharedTiming = sharedTimings{std::chrono::hours(1), std::chrono::hours(1)};
  ServerPeer::startBackground(*s);
  auto t0 = std::chrono::steady_clock::now();
  // The task is in the middle of an hour's wait at this point. Closing has to break that wait, not
  // sit it out, and no check may be made on the way.
  ServerPeer::close(*s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(world.syncCalls, 0);
}

// The whole story over the real store: listed, installed, the notice,
// accepted, the access removed and the agent switched off.
class SharedStoreTest : public testsupport::StoreTest {
 protected:
  // Writes the saved sign-in that `Session` reads, with a token the test store knows. An `ASSERT`
  // in a helper leaves only the helper, so a failed save is reported while the calling test goes
  // on.
  void signIn() {
    qel::Config cfg;
    cfg.APIBaseURL = store().URL();
    cfg.Token = "tok-alice";
    cfg.Email = "alice@example.com";
    ASSERT_TRUE(cfg.Save());
  }
  void share(std::vector<std::string> with) {
    // The id is fixed, so a later call with an empty `with` changes who may see this same agent
    // instead of adding a second one. That is how the test withdraws access.
    store().AddAgent({{"agent_id", "sec1"},
                      {"owner", "bob"},
                      {"owner_email", "bob@example.com"},
                      {"slug", "secret"},
                      {"visibility", "shared"},
                      {"shared_with", with}});
  }
  // Bob shares "for-alice" with alice and "for-brian" with brian.
  void shareOneWithEachAccount() {
    for (std::string who : {"alice", "brian"}) {
      store().AddAgent({{"agent_id", "for-" + who + "-1"},
                        {"owner", "bob"},
                        {"slug", "for-" + who},
                        {"visibility", "shared"},
                        {"shared_with", {who + "@example.com"}}});
    }
  }
};

TEST_F(SharedStoreTest, InstallTrustAndRevoke) {
  share({"alice@example.com"});
  signIn();
  DepsOf<AccountDeps> d;
  // Read from the saved config at each call. Everything other than the session is left to the
  // console's own functions, so the installs and records below are real.
  d.Session = [] { return qel::LoadOrDefault(); };
  ServedConsole c{d};
  const RunDeps& deps = *ServerPeer::runtime(*c.console)->runDeps;

  auto sec = buildSharedSection(ServerPeer::runtime(*c.console), base::Context::Background(), {});
  ASSERT_TRUE(sec.Show);
  ASSERT_EQ(sec.Available.size(), 1u);
  EXPECT_EQ(sec.Available[0].ID, "sec1");
  EXPECT_FALSE(sec.Available[0].Installed);

  auto r = c.fetch("POST", "/shared/install", kForm, "agent_id=sec1");
  ASSERT_EQ(r.status, 303);
  EXPECT_TRUE(location(r).starts_with("/library?flash=Installed+bob%2Fsecret")) << location(r);
  // Read back from disk through the console's own dependency, which proves that the route left an
  // install record and not just a message.
  auto list = deps.ListInstalled();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  sec = buildSharedSection(ServerPeer::runtime(*c.console), base::Context::Background(), *list);
  EXPECT_TRUE(sec.Available[0].Installed);

  // The first run meets the notice.
  httpserver::ResponseWriter w;
  httpserver::Request get;
  get.method = "GET";
  ASSERT_TRUE(guardShared(ServerPeer::runtime(*c.console), w, get, {"bob/secret"}, "/agents/sec1/chat"));
  // The guard was given the reference, but the address carries the id "sec1" it resolved to, and
  // `next` is escaped whole, slashes included.
  EXPECT_EQ(w.header().Get("Location"), "/agents/sec1/trust?next=%2Fagents%2Fsec1%2Fchat");
  EXPECT_EQ(c.fetch("GET", "/agents/sec1/trust").status, 200);
  r = c.fetch("POST", "/agents/sec1/trust", kForm, "next=%2Fagents%2Fsec1%2Fchat");
  EXPECT_EQ(location(r), "/agents/sec1/chat");
  // A new writer for each call, as the first one already holds a finished redirect.
  httpserver::ResponseWriter w2;
  EXPECT_FALSE(guardShared(ServerPeer::runtime(*c.console), w2, get, {"bob/secret"}, "/agents/sec1/chat"));

  // The store stops sharing it; "Check for changes" switches it off.
  share({});
  r = c.fetch("POST", "/shared/refresh");
  EXPECT_EQ(location(r), libraryFlash("flash", "Checked: access removed for bob/secret."));
  httpserver::ResponseWriter w3;
  ASSERT_TRUE(guardShared(ServerPeer::runtime(*c.console), w3, get, {"sec1"}, "/agents/sec1/chat"));
  EXPECT_EQ(w3.status(), 403);
  EXPECT_NE(w3.body().find("secret is switched off"), std::string::npos);
  auto gone = deps.Resolve("sec1");
  // The agent still resolves after access is withdrawn: its record stays, marked as removed, so
  // the blocked page can name it. Only the bundle it would run from is deleted.
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Manifest.AccessRemoved);
  EXPECT_FALSE(base::PathExists(base::JoinPath(gone->Dir, "bundle.tar.gz")));
}

// Another account signs in: the library shows what is shared with it, never
// the previous account's list that the cache still held.
TEST_F(SharedStoreTest, SigningInOrOutForgetsThePreviousAccountsList) {
  shareOneWithEachAccount();
  // Fixes the code the store will accept, so the test can finish an e-mail sign-in without
  // receiving a message.
  store().Admin("/_admin/email_code", {{"code", "123456"}});
  testsupport::ScopedEnv env;
  // Points the sign-in at the test store. This test saves no config of its own first; the routes
  // write it as part of signing in.
  env.Set("QEL_API_URL", store().URL());
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole c{account};
  // Both steps go through the console's routes, which is the point here: the sign-in and sign-out
  // handlers are what empty the cache.
  auto signInAs = [&](const std::string& email) {
    std::string e = httpclient::QueryEscape(email);
    ASSERT_EQ(c.fetch("POST", "/signin", kForm, "email=" + e).status, 303);
    auto verify = c.fetch("POST", "/signin/verify", kForm, "email=" + e + "&code=123456");
    ASSERT_EQ(location(verify), "/") << verify.body;
  };
  auto library = [&] {
    auto r = c.fetch("GET", "/library");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };

  signInAs("alice@example.com");
  std::string page = library();
  EXPECT_NE(page.find("for-alice"), std::string::npos);
  EXPECT_EQ(page.find("for-brian"), std::string::npos);

  EXPECT_EQ(location(c.fetch("POST", "/signout")), "/signin");
  // Happens well within the 60 s for which the first list is fresh, so age alone would not cause a
  // new fetch.
  signInAs("brian@example.com");
  page = library();
  EXPECT_NE(page.find("for-brian"), std::string::npos);
  EXPECT_EQ(page.find("for-alice"), std::string::npos) << "the previous account's list was shown";

  // Signed out, the cache holds nothing either: a later sign-in as the
  // first account fetches its list afresh.
  EXPECT_EQ(location(c.fetch("POST", "/signout")), "/signin");
  {
    // The cache's fields are guarded by this mutex. An empty list would not be enough by itself,
    // as it could pass for a fresh answer of "nothing shared"; the time back at the epoch is what
    // forces the next fetch.
    std::lock_guard<std::mutex> lock(ServerPeer::runtime(*c.console)->shared->mu);
    EXPECT_TRUE(ServerPeer::runtime(*c.console)->shared->list.empty());
    EXPECT_EQ(ServerPeer::runtime(*c.console)->shared->at, base::SysTime{});
  }
}

// `orvel login` in a terminal switches the account by writing config.json
// itself: the console's next library page shows what is shared with the
// account now signed in, never the previous account's list that the cache
// still holds. Both ways of switching: at once, and signed out first with
// a page seen signed out between.
TEST_F(SharedStoreTest, AnotherProcessSwitchingTheAccountIsNotShownThePreviousAccountsList) {
  store().AddUser("tok-brian", "brian@example.com", "brian");
  shareOneWithEachAccount();
  // What another process's `orvel login` / `orvel logout` leaves: the
  // saved sign-in written anew by a process of its own.
  auto elsewhere = [&](std::string token, std::string email) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit`, so it runs none of the parent's destructors or exit
    // handlers, and reports by its exit code whether the save worked.
    if (pid == 0) ::_exit(qel::Config{store().URL(), token, email}.Save() ? 0 : 1);
    int status = 0;
    // Waiting for the child ensures the config is completely written before the next request reads
    // it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  // Each round builds its own console and so starts with an empty cache. The config left by the
  // first round is overwritten by the first `elsewhere` call of the second.
  for (bool signedOutBetween : {false, true}) {
    SCOPED_TRACE(signedOutBetween ? "signed out first" : "switched at once");
    DepsOf<AccountDeps> account;
    setLiveAccount(account);
    ServedConsole c{account};
    elsewhere("tok-alice", "alice@example.com");
    auto page = c.fetch("GET", "/library");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("for-alice"), std::string::npos);
    if (signedOutBetween) {
      // An empty token is the signed-out state. The page seen in between goes to the sign-in page,
      // and the console's own sign-out route is not involved, so nothing has explicitly emptied
      // the cache.
      elsewhere("", "");
      EXPECT_EQ(location(c.fetch("GET", "/library")), "/signin");
    }
    elsewhere("tok-brian", "brian@example.com");
    ASSERT_EQ(qel::LoadOrDefault().Token, "tok-brian");  // the saved sign-in is read afresh
    // Counted just before the page is loaded, so that only requests caused by that page can raise
    // the number.
    size_t asked = store().RequestsTo("/v1/me/shared").size();
    page = c.fetch("GET", "/library");
    ASSERT_EQ(page.status, 200);
    // The cached list is seconds old and would still be fresh; a new request shows that the cache
    // also compares the account the list was fetched for.
    EXPECT_GT(store().RequestsTo("/v1/me/shared").size(), asked) << "the store was not asked for the new account";
    EXPECT_NE(page.body.find("for-brian"), std::string::npos) << "the new account's list was not shown";
    EXPECT_EQ(page.body.find("for-alice"), std::string::npos) << "the previous account's list was shown";
  }
}

}  // namespace
}  // namespace qelconsole
