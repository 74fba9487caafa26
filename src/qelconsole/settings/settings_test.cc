// The Settings page and the credential-sync controls over real HTTP, with
// the sync operations faked in their topic; the debounced sync's timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/form.h"
#include "qel/sync/sync.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/sync_deps.h"
#include "qelconsole/settings/settings_internal.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/env_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// The texts are compared whole, so wording, separators and plural forms are all fixed here. Kinds
// come in the order keys, local models, MCP servers, and a kind whose count is zero is left out:
// {.MCP = 2} gives "added 2 MCP servers" with nothing before it.
TEST(SyncMessage, Table) {
  struct Case {
    SyncResult r;
    std::string want;
  };
  // Uploaded alone changes no text; an upload with nothing brought in still reads "in sync". The
  // last row has skipped and differing entries but nothing added, so the message starts with the
  // bracketed part and "in sync" is dropped.
  const Case cases[] = {
      {{}, "in sync"},
      {{.Uploaded = true}, "in sync"},
      {{.Keys = 1, .Endpoints = 2}, "added 1 key, 2 local models from your synced copy"},
      {{.Keys = 3, .Endpoints = 1, .MCP = 1}, "added 3 keys, 1 local model, 1 MCP server from your synced copy"},
      {{.MCP = 2}, "added 2 MCP servers from your synced copy"},
      {{.Skipped = 1}, "in sync (1 entry in the synced copy could not be added here)"},
      {{.Keys = 1, .Skipped = 3},
       "added 1 key from your synced copy (3 entries in the synced copy could not be added here)"},
      // Entries that differ between devices take the place of "in sync".
      {{.Uploaded = true, .Differing = {{"key", "GROQ_API_KEY"}}},
       "1 key differs between your devices: GROQ_API_KEY \u2014 this device's value was kept"},
      {{.Keys = 1, .Uploaded = true, .Differing = {{"key", "A"}, {"key", "B"}}},
       "added 1 key from your synced copy; 2 keys differ between your devices: A, B \u2014 this device's values "
       "were kept"},
      {{.Uploaded = true, .Skipped = 1, .Differing = {{"key", "A"}, {"endpoint", "OPENAI_BASE_URL"}, {"mcp", "Tools"}}},
       "(1 entry in the synced copy could not be added here); 1 key, 1 local model and 1 MCP server differ between "
       "your devices: A, OPENAI_BASE_URL, Tools \u2014 this device's values were kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(syncMessage(c.r), c.want);
  // Here nothing to report is an empty string, while syncMessage turns the same empty result into
  // "in sync".
  EXPECT_EQ(syncDiffers({}), "");
}

TEST(SyncError, WrappedSentinelsAndOthers) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // A known failure is found through any number of wraps (the conflict row has two), and the words
  // the wraps added, such as "qel: sync", do not reach the user. An unknown error keeps its own
  // text unchanged, prefix included.
  const Case cases[] = {
      {base::Wrap(qel::ErrSyncPassphraseWrong, "qel: sync"),
       "that passphrase doesn't open your synced copy \u2014 nothing was changed on this machine or on the server. "
       "Check it, or choose \"start over\" to replace the synced copy with this machine's keys."},
      {qel::ErrSyncPassphraseTooShort, "choose a passphrase of at least 8 characters"},
      {base::Wrap(qel::ErrNothingToSync, "x"),
       "there is nothing to sync yet \u2014 add a key, a local model or an MCP server first"},
      {base::Wrap(base::Wrap(qel::ErrSyncConflict, "a"), "b"),
       "another device changed the synced copy at the same moment \u2014 try again"},
      {qel::ErrSyncNotOn, "sync is not turned on on this machine"},
      // The refusal for another account says whom, without the prefix.
      {qel::SyncRefusal({.Enabled = true, .Account = qel::SyncAccount{"http://s", "a@x"}}, {"http://s", "b@x"}),
       "sync was turned on for a@x; sign in as it, or turn sync on for this account"},
      // The same text is not the same error.
      {base::Error::New(qel::ErrSyncNotOn.message()), qel::ErrSyncNotOn.message()},
      {base::Error::New("qel: store said no"), "qel: store said no"},
  };
  for (const Case& c : cases) EXPECT_EQ(syncError(c.err), c.want) << c.err.message();
}

// Sync faked in its topic: every call is counted; SyncNow can be held until its
// context ends.
struct FakeSync {
  // Guards the fields below once a console is serving, since the fakes run on the console's
  // threads while the test reads the results on its own.
  std::mutex mu;
  // Notified when a SyncNow starts and when it is about to return; waiters pair it with nowRunning
  // or nowReturned under mu.
  std::condition_variable cv;
  bool enabled = true;
  std::optional<qel::SyncAccount> account;  // whom SyncStatus says sync is on for
  SyncResult last;
  int enableCalls = 0;
  std::string passphrase;
  bool startOver = false;
  int nowCalls = 0;
  bool nowRunning = false;
  // Stays set after the first SyncNow has ended, unlike nowRunning, so a waiter that comes late
  // still sees it.
  bool nowReturned = false;
  bool holdNow = false;  // SyncNow waits for its context to end
  // What SyncEnable fails with; an empty error means it succeeds with one key added.
  base::Error enableErr;
  // The start time of each SyncNow, in call order, for measuring the debounce delay.
  std::vector<base::Clock::time_point> nowAt;

  // The sync functions capture this object, so it must outlive every console built from them. They
  // read its fields at call time, which lets a test change enabled, account or last while the
  // console is already serving.
  DepsOf<AccountDeps, RunDeps, SyncDeps, VaultDeps, NoVault, NoMCPServers> deps() {
    DepsOf<AccountDeps, RunDeps, SyncDeps, VaultDeps, NoVault, NoMCPServers> d;
    // A signed-in session; together with the three sign-in functions after it, it turns accounts
    // on. The accounts-off test sets just these four to null.
    d.Session = [] {
      qel::Config c;
      c.Token = "tok";
      c.Email = "me@example.com";
      return c;
    };
    d.SignInStart = [](const base::Context&, const std::string&) { return base::Status{}; };
    d.SignInVerify = [](const base::Context&, const std::string&, const std::string&) { return base::Status{}; };
    d.SignOut = [] { return base::Status{}; };
    d.ListInstalled = [] { return base::Result<std::vector<qel::InstalledAgent>>(std::vector<qel::InstalledAgent>{}); };
    d.SyncStatus = [this] {
      std::lock_guard<std::mutex> l(mu);
      SyncStatus s;
      s.Enabled = enabled;
      s.Account = account;
      s.Last = last;
      return s;
    };
    d.SyncEnable = [this](const base::Context&, const std::string& p, bool so) -> base::Result<SyncResult> {
      std::lock_guard<std::mutex> l(mu);
      // Counted and recorded before the failure is returned, so refused calls show up in
      // enableCalls too.
      enableCalls++;
      passphrase = p;
      startOver = so;
      if (enableErr) return base::Fail(enableErr);
      return SyncResult{.Keys = 1};
    };
    d.SyncNow = [this](const base::Context& ctx) -> base::Result<SyncResult> {
      std::unique_lock<std::mutex> l(mu);
      nowCalls++;
      nowAt.push_back(base::Clock::now());
      nowRunning = true;
      cv.notify_all();
      if (holdNow) {
        // mu is released while waiting; otherwise a test could not take it to see nowRunning, nor
        // could any other fake that locks it answer. It is taken again before the flags change.
        l.unlock();
        ctx.Wait();
        l.lock();
      }
      // Both flags change under one lock, so whoever sees nowReturned after a single call also
      // sees nowRunning false.
      nowRunning = false;
      nowReturned = true;
      cv.notify_all();
      return SyncResult{};
    };
    d.SyncOff = [this] {
      std::lock_guard<std::mutex> l(mu);
      enabled = false;
      return base::Status{};
    };
    d.SyncDeleteCopy = [this](const base::Context&) {
      std::lock_guard<std::mutex> l(mu);
      enabled = false;
      return base::Status{};
    };
    // Takes any arguments and reports success, which is what a vault post needs to go on and arm
    // the debounced sync.
    d.VaultAdd = [](auto&&...) { return base::Status{}; };
    return d;
  }
  int calls() {
    std::lock_guard<std::mutex> l(mu);
    return nowCalls;
  }
};

// The rows share one fake and one console, so their order matters: calls is the running total (0,
// 0, 0, 1, 2, 3), not the count for a single row.
TEST(SettingsSyncEnable, PassphrasesAndStartOver) {
  FakeSync f;
  ServedConsole c{f.deps()};
  struct Case {
    std::string body;
    int calls;  // SyncEnable calls after this case
    std::string err;
    bool startOver;
  };
  const Case cases[] = {
      // Different passphrases are refused before any call.
      {"passphrase=correct+horse&passphrase_confirm=correct+hors", 0,
       "the two passphrases are not the same \u2014 nothing was changed", false},
      // Typed values are not trimmed: a trailing blank differs.
      {"passphrase=correct+horse&passphrase_confirm=correct+horse+", 0,
       "the two passphrases are not the same \u2014 nothing was changed", false},
      {"passphrase=%zz", 0, "could not read the form", false},
      // Equal empty passphrases reach SyncEnable (which refuses them).
      {"passphrase=&passphrase_confirm=", 1, "choose a passphrase of at least 8 characters", false},
      {"passphrase=correct+horse&passphrase_confirm=correct+horse&start_over=yes", 2,
       "choose a passphrase of at least 8 characters", false},
      {"passphrase=correct+horse&passphrase_confirm=correct+horse&start_over=1", 3,
       "choose a passphrase of at least 8 characters", true},
  };
  // Every row that gets past the form checks meets this same failure, so its flash text tells a
  // call that reached SyncEnable from a form refused earlier. The wrap shows that the sentinel is
  // still recognised on the way.
  f.enableErr = base::Wrap(qel::ErrSyncPassphraseTooShort, "qel: sync");
  for (const Case& k : cases) {
    auto res = c.fetch("POST", "/settings/sync/enable", kForm, k.body);
    EXPECT_EQ(res.status, 303) << k.body;
    Flash fl = flashOf(res, "/settings");
    EXPECT_EQ(fl.err, k.err) << k.body;
    EXPECT_EQ(fl.ok, "");
    std::lock_guard<std::mutex> l(f.mu);
    EXPECT_EQ(f.enableCalls, k.calls) << k.body;
    // Before the first call startOver holds only its initial value and would prove nothing. After
    // it, "yes" must arrive as false and "1" as true.
    if (k.calls > 0) {
      EXPECT_EQ(f.startOver, k.startOver) << k.body;
    }
  }
  // Success names what came in.
  f.enableErr = {};
  // The box for starting over is absent from this form. The fake answers with Keys = 1, which
  // becomes the "added 1 key" part of the flash.
  auto res =
      c.fetch("POST", "/settings/sync/enable", kForm, "passphrase=correct+horse&passphrase_confirm=correct+horse");
  EXPECT_EQ(flashOf(res, "/settings").ok, "sync is on \u2014 added 1 key from your synced copy");
  // The plus sign of the form encoding has become a blank, and nothing else of the typed value has
  // changed.
  EXPECT_EQ(f.passphrase, "correct horse");
}

TEST(SettingsSyncEnable, PassphraseNeverComesBack) {
  FakeSync f;
  // A failure whose own text carries the passphrase (a store echoing it).
  f.enableErr = base::Error::New("qel: store refused secret-horse-battery");
  ServedConsole c{f.deps()};
  auto res = c.fetch("POST", "/settings/sync/enable", kForm,
                     "passphrase=secret-horse-battery&passphrase_confirm=secret-horse-battery");
  EXPECT_EQ(res.status, 303);
  // The raw header is searched as well as the decoded flash, because the error text is carried
  // back through the redirect.
  EXPECT_EQ(res.header("Location").find("secret-horse"), std::string::npos) << res.header("Location");
  EXPECT_EQ(flashOf(res, "/settings").err, "qel: store refused [passphrase]");
  // Fetched without the redirect's query, so a hit here would mean the console had kept the
  // passphrase and put it on the page by itself.
  auto page = c.fetch("GET", "/settings");
  EXPECT_EQ(page.body.find("secret-horse"), std::string::npos);
}

// The texts of the known failures are this console's own and hold nothing
// typed: a passphrase that happens to be a word of them leaves them whole.
TEST(SettingsSyncEnable, KnownFailureTextsStayWholeWhateverThePassphrase) {
  // Each passphrase occurs inside the text it is paired with. If the replacement by "[passphrase]"
  // were applied to these texts, the passphrase "a" would break up almost every word of "choose a
  // passphrase of at least 8 characters".
  struct Case {
    std::string passphrase;  // form-encoded
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {"a", qel::ErrSyncPassphraseTooShort, "choose a passphrase of at least 8 characters"},
      {"passphrase", base::Wrap(qel::ErrSyncPassphraseWrong, "qel: sync"), syncError(qel::ErrSyncPassphraseWrong)},
      {"nothing+to+sync", qel::ErrNothingToSync,
       "there is nothing to sync yet \u2014 add a key, a local model or an MCP server first"},
      {"the+synced+copy", qel::ErrSyncConflict,
       "another device changed the synced copy at the same moment \u2014 try again"},
  };
  for (const Case& k : cases) {
    FakeSync f;
    f.enableErr = k.err;
    ServedConsole c{f.deps()};
    auto res = c.fetch("POST", "/settings/sync/enable", kForm,
                       "passphrase=" + k.passphrase + "&passphrase_confirm=" + k.passphrase);
    EXPECT_EQ(flashOf(res, "/settings").err, k.text) << k.passphrase;
  }
}

// The three posts share one fake: after the second, sync is already off, and the delete still goes
// through and reports success.
TEST(SettingsSync, NowOffDeleteMessages) {
  FakeSync f;
  ServedConsole c{f.deps()};
  auto now = c.fetch("POST", "/settings/sync/now");
  EXPECT_EQ(flashOf(now, "/settings").ok, "synced \u2014 in sync");
  auto off = c.fetch("POST", "/settings/sync/off");
  EXPECT_EQ(flashOf(off, "/settings").ok,
            "sync is off on this machine \u2014 your keys here and the synced copy were left as they are");
  auto del = c.fetch("POST", "/settings/sync/delete");
  EXPECT_EQ(flashOf(del, "/settings").ok,
            "the synced copy was deleted and sync is off \u2014 keys on your devices were not touched");
}

// Sync on for another account than the signed-in one: the page says so
// and offers only to turn sync on for this account; for the account it is
// on for (or one not bound yet), the usual controls.
TEST(SettingsPage, SyncOnForAnotherAccount) {
  FakeSync f;
  ServedConsole console{f.deps()};
  // Taken from the fake's own session, so the "this account" row matches the signed-in account
  // whatever store address the config carries.
  qel::SyncAccount me = qel::SyncAccountOf(f.deps().Session());
  struct Case {
    std::string what;
    std::optional<qel::SyncAccount> bound;
    bool refused;
  };
  // An account is the store address and the e-mail together: the second row has the right e-mail
  // and is still refused because the address differs. With no account bound there is nothing to
  // compare, so that row is not refused.
  const Case cases[] = {
      {"another account", qel::SyncAccount{me.APIBaseURL, "other@example.com"}, true},
      {"the same e-mail on another store", qel::SyncAccount{"http://127.0.0.1:9", me.Email}, true},
      {"this account", me, false},
      {"not bound yet", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    f.account = k.bound;
    auto page = console.fetch("GET", "/settings");
    ASSERT_EQ(page.status, 200);
    // Built with the same functions that word the refusal, so this test follows a change of
    // wording; the exact text is fixed in the SyncError table.
    std::string said = k.bound ? syncError(qel::SyncRefusal({.Enabled = true, .Account = k.bound}, me)) : "";
    EXPECT_EQ(said.empty(), !k.refused);
    if (k.refused) {
      EXPECT_NE(page.body.find(said.substr(0, said.find(';'))), std::string::npos) << said;
    }
    // The enable form and the two other controls exclude each other: a refused account gets the
    // first only, an accepted one gets "now" and "delete" only.
    EXPECT_EQ(page.body.find("action=\"/settings/sync/enable\"") != std::string::npos, k.refused);
    EXPECT_EQ(page.body.find("action=\"/settings/sync/now\"") != std::string::npos, !k.refused);
    EXPECT_EQ(page.body.find("action=\"/settings/sync/delete\"") != std::string::npos, !k.refused);
  }
}

// The checks go in the order history available, no run going, then the clear itself. The clears
// column shows that a refusal never reaches the clear, while a clear that fails was still
// attempted once.
TEST(SettingsClearHistory, RefusalOrder) {
  struct Case {
    bool history;
    bool running;
    bool clearFails;
    std::string ok, err;
    int clears;
  };
  const Case cases[] = {
      // No history is said first, even with a run going.
      {false, true, false, "", "chat history is not available on this machine", 0},
      {false, false, false, "", "chat history is not available on this machine", 0},
      {true, true, false, "", "an agent is still running \u2014 wait for it to finish, then clear", 0},
      {true, false, true, "", "could not clear history: remove conversations.db: permission denied", 1},
      {true, false, false, "chat history cleared \u2014 nothing was ever sent anywhere", "", 1},
  };
  for (const Case& k : cases) {
    ServedConsole c;
    int clears = 0;
    // A null clear function stands for a machine without chat history; it is set first so that
    // every row starts from the same state.
    ServerPeer::setHistoryClear(*c.console, nullptr);
    if (k.history) {
      ServerPeer::setHistoryClear(*c.console, [&]() -> base::Status {
        clears++;
        if (k.clearFails) return base::Fail(base::Error::New("remove conversations.db: permission denied"));
        return {};
      });
    }
    // Nothing ends this run, so it is still going when the clear is posted.
    if (k.running) {
      ASSERT_TRUE(c.store().begin("chat", {"a"}, {"a"}, "a", "hi", {}));
    }
    auto res = c.fetch("POST", "/settings/history/clear");
    EXPECT_EQ(res.status, 303);
    Flash fl = flashOf(res, "/settings");
    EXPECT_EQ(fl.ok, k.ok);
    EXPECT_EQ(fl.err, k.err);
    EXPECT_EQ(clears, k.clears);
  }
}

// The sync functions stay set in the first console, yet the sync block is gone with the account
// block: both hang on accounts being on. Clearing the history does not, so its form must remain.
TEST(SettingsPage, AccountsOffHidesAccountAndSync) {
  FakeSync f;
  auto d = f.deps();
  d.Session = nullptr;
  d.SignInStart = nullptr;
  d.SignInVerify = nullptr;
  d.SignOut = nullptr;
  ServedConsole c{d};
  auto page = c.fetch("GET", "/settings?flash=done");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("id=\"account\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"sync\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/settings/history/clear\""), std::string::npos);
  EXPECT_NE(page.body.find("0 agents"), std::string::npos);

  ServedConsole on{f.deps()};
  auto withSync = on.fetch("GET", "/settings");
  EXPECT_NE(withSync.body.find("me@example.com"), std::string::npos);
  // The fake's status has no time for a last sync, and the page says so in words instead of
  // showing an empty time.
  EXPECT_NE(withSync.body.find("not yet"), std::string::npos);
  EXPECT_NE(withSync.body.find("action=\"/settings/sync/now\""), std::string::npos);
  // Checked before f.last is filled, so the same words found further down can only come from the
  // differing entry.
  EXPECT_EQ(withSync.body.find("not the same on your devices"), std::string::npos);
  // A key that flips between devices shows after any sync, a background
  // one included.
  f.last = {.Uploaded = true, .Differing = {{"key", "GROQ_API_KEY"}}};
  auto differs = on.fetch("GET", "/settings");
  EXPECT_NE(differs.body.find("not the same on your devices"), std::string::npos);
  EXPECT_NE(
      differs.body.find("1 key differs between your devices: GROQ_API_KEY \u2014 this device&#39;s value was kept"),
      std::string::npos)
      << differs.body;
  f.enabled = false;
  auto offPage = on.fetch("GET", "/settings");
  EXPECT_NE(offPage.body.find("action=\"/settings/sync/enable\""), std::string::npos);
  // The value has to be "1", the one the enable handler was shown to accept for starting over.
  EXPECT_NE(offPage.body.find("name=\"start_over\" value=\"1\""), std::string::npos);
}

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  // Changing TZ is not enough on its own: the C library may keep the zone it has already read
  // until tzset is called.
  explicit ScopedTZ(const char* tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }
  // TZ is removed before tzset, so the library drops the zone of this object and does not carry it
  // into the next block.
  ~ScopedTZ() {
    env_.Unset("TZ");
    ::tzset();
  }

 private:
  testsupport::ScopedEnv env_;
};

TEST(FormatLastSync, TwoTimeZones) {
  // 2026-03-07T23:05:09Z.
  auto t = base::ParseRFC3339("2026-03-07T23:05:09.75Z");
  // The input also has a fraction of a second (.75), which must leave no trace in the text.
  ASSERT_TRUE(t);
  {
    // POSIX zone strings count hours west of Greenwich, so the signs look reversed: "IST-5:30" is
    // ahead of UTC (23:05 + 5:30 = 04:35 the next day) and "PST8" is behind it (23:05 - 8:00 =
    // 15:05 the same day).
    ScopedTZ tz("UTC0");
    EXPECT_EQ(formatLastSync(*t), "7 Mar 23:05");
  }
  {
    // Five and a half hours east: the next day, no year, no seconds.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(formatLastSync(*t), "8 Mar 04:35");
  }
  {
    ScopedTZ tz("PST8");
    EXPECT_EQ(formatLastSync(*t), "7 Mar 15:05");
  }
  // The zero time means "never synced" and must not be printed as a date.
  EXPECT_EQ(formatLastSync(base::SysTime{}), "");
}

// A console whose vault add succeeds, with the debounce delay shortened.
struct DebounceRig {
  explicit DebounceRig(std::chrono::milliseconds delay) : c(f.deps()) { ServerPeer::setSyncDelay(*c.console, delay); }
  // Adds a vault key over HTTP, which arms the debounced sync when sync is on. A failing ASSERT
  // here leaves only this helper; the calling test goes on.
  void addKey() {
    auto res = c.fetch("POST", "/vault", kForm, "label=K&value=v");
    ASSERT_EQ(res.status, 303);
  }
  // Declared before the console on purpose: members are built in this order and destroyed in
  // reverse, so the functions the console holds always point at a live fake.
  FakeSync f;
  ServedConsole c;
};

TEST(SyncSoon, BurstGivesOneSyncAfterTheLast) {
  DebounceRig rig(400ms);
  auto& syncer = ServerPeer::syncer(*rig.c.console);
  rig.addKey();
  rig.addKey();
  // Taken before the third post, so the timer is armed at or after this moment. A sync that
  // honours the 400 ms delay therefore cannot start less than 400 ms after it, however slow the
  // machine is.
  auto last = base::Clock::now();
  rig.addKey();
  {
    std::unique_lock<std::mutex> l(rig.f.mu);
    ASSERT_TRUE(rig.f.cv.wait_for(l, 10s, [&] { return rig.f.nowReturned; }));
    EXPECT_GE(rig.f.nowAt.front() - last, 400ms);
  }
  // nowReturned is set inside the fake, slightly before the debouncer has finished with the
  // function, so the test waits for the debouncer as well before reading fired.
  ASSERT_TRUE(syncer.waitIdle(10s));
  ServerPeer::close(*rig.c.console);
  // Read after the close, when no further sync can start, so one is the final count for three
  // added keys.
  EXPECT_EQ(rig.f.calls(), 1);
  EXPECT_EQ(syncer.fired(), 1);
}

TEST(SyncSoon, SyncOffAndDeleteCancelAPendingSync) {
  for (std::string route : {"/settings/sync/off", "/settings/sync/delete"}) {
    // Long enough that the timer does not come due by itself during the test; a pending state that
    // ends was cancelled by the route.
    DebounceRig rig(60s);
    auto& syncer = ServerPeer::syncer(*rig.c.console);
    rig.addKey();
    EXPECT_TRUE(syncer.pending()) << route;
    auto res = rig.c.fetch("POST", route);
    EXPECT_EQ(res.status, 303);
    EXPECT_FALSE(syncer.pending()) << route;
    ServerPeer::close(*rig.c.console);
    EXPECT_EQ(rig.f.calls(), 0) << route;
  }
}

TEST(SyncSoon, SyncOffArmsNothing) {
  DebounceRig rig(10ms);
  // Set before the key is added, because the sync status at that moment decides whether a timer is
  // armed at all.
  rig.f.enabled = false;
  rig.addKey();
  EXPECT_FALSE(ServerPeer::syncer(*rig.c.console).pending());
  ServerPeer::close(*rig.c.console);
  EXPECT_EQ(rig.f.calls(), 0);
}

TEST(SyncSoon, CloseJoinsARunningSyncAndStopsAPendingOne) {
  {
    // A sync in flight ends with the base context, before Close returns.
    DebounceRig rig(10ms);
    // The held sync returns only when its context ends, so the close must cancel that context
    // before it joins; joining first would wait forever.
    rig.f.holdNow = true;
    rig.addKey();
    {
      // Without this wait the close could come while the timer is still pending, and the test
      // would cover the other block's case instead.
      std::unique_lock<std::mutex> l(rig.f.mu);
      ASSERT_TRUE(rig.f.cv.wait_for(l, 10s, [&] { return rig.f.nowRunning; }));
    }
    ServerPeer::close(*rig.c.console);
    std::lock_guard<std::mutex> l(rig.f.mu);
    // Checked at once, without waiting: the close itself must have waited for the sync to return.
    EXPECT_TRUE(rig.f.nowReturned);
    EXPECT_FALSE(rig.f.nowRunning);
  }
  {
    // A pending one never runs once Close has returned.
    DebounceRig rig(300ms);
    rig.addKey();
    ServerPeer::close(*rig.c.console);
    EXPECT_FALSE(ServerPeer::syncer(*rig.c.console).pending());
    rig.addKey();  // after Close nothing can arm the timer again
    EXPECT_FALSE(ServerPeer::syncer(*rig.c.console).pending());
    EXPECT_EQ(rig.f.calls(), 0);
  }
}

TEST(SyncDebouncer, ArmReplacesAndStopCancels) {
  base::TaskGroup group;
  syncDebouncer d(group);
  std::atomic<int> a{0}, b{0};
  d.arm(10s, [&] { a++; });
  // Arming again replaces the pending function instead of queueing behind it: only b runs, and the
  // 10 s timer for a is dropped.
  d.arm(20ms, [&] { b++; });
  ASSERT_TRUE(d.waitIdle(10s));
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
  d.arm(10s, [&] { a++; });
  // The result tells whether there was something pending to cancel, so the second call returns
  // false.
  EXPECT_TRUE(d.stop());
  EXPECT_FALSE(d.stop());
  d.close();
  EXPECT_EQ(a.load(), 0);
  // Counts functions that ran, not timers armed: three were armed, one was replaced and one
  // stopped.
  EXPECT_EQ(d.fired(), 1);
}

TEST(SyncDebouncer, TimersAreTasksThatEndWithTheGroup) {
  // A pending timer returns as soon as its group is cancelled, without
  // running; later arms are refused.
  base::TaskGroup group;
  syncDebouncer d(group);
  std::atomic<int> ran{0};
  d.arm(180s, [&] { ran++; });
  // The pending timer itself counts as a task of the group, which is why cancelling the group can
  // end it and waiting for the group covers it.
  EXPECT_EQ(group.Running(), 1);
  auto t0 = std::chrono::steady_clock::now();
  group.Cancel();
  // The bound is well under the timer's 180 s, so a timer that slept on through the cancel would
  // fail here.
  ASSERT_TRUE(group.WaitIdle(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  d.arm(1ms, [&] { ran++; });
  EXPECT_FALSE(d.pending());
  d.close();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(d.fired(), 0);
}

TEST(SyncDebouncer, OneFunctionAtATime) {
  // A timer that comes due while the previous function still runs waits
  // for it to return.
  base::TaskGroup group;
  syncDebouncer d(group);
  std::mutex mu;
  std::condition_variable cv;
  bool firstRunning = false, release = false, overlapped = false;
  d.arm(0ms, [&] {
    std::unique_lock<std::mutex> l(mu);
    firstRunning = true;
    cv.notify_all();
    // Waiting releases mu, so the mutex is not what keeps the second function out. If the
    // debouncer let both run at once, the second could lock mu here and find firstRunning still
    // true. The 10 s limit keeps a failing test from hanging.
    cv.wait_for(l, 10s, [&] { return release; });
    firstRunning = false;
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return firstRunning; }));
  }
  d.arm(0ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    // Keeps what the second function saw on entry; false means the first had already left its wait
    // and cleared the flag.
    overlapped = firstRunning;
  });
  // Its delay of 0 ms is long over by then, so only the running first function can be holding it
  // back.
  EXPECT_FALSE(d.waitIdle(100ms));  // the second stays due behind the first
  EXPECT_TRUE(d.pending());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  // Both functions use locals of this test by reference, so they must have finished before the
  // results are read and the locals go away.
  ASSERT_TRUE(d.waitIdle(10s));
  EXPECT_EQ(d.fired(), 2);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace qelconsole
