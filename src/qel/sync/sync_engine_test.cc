#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/sync/sync_internal.h"
#include "qel/sync/sync_testing.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using synctest::endpoint;
using synctest::FakeDevice;
using synctest::key;
using synctest::labels;
using synctest::mcp;

using testsupport::bg;
const std::string kPass = "correct horse battery";

class SyncEngineTest : public testsupport::StoreTest {
 protected:
  SyncOutcome enable(FakeDevice& d, const std::string& pass, bool startOver = false) {
    auto env = d.use();
    return syncEnable(d.deps(), bg, alice(), SyncAccountOf(aliceSignIn()), pass, startOver);
  }
  SyncOutcome now(FakeDevice& d) {
    auto env = d.use();
    return syncNow(d.deps(), bg, alice(), SyncAccountOf(aliceSignIn()));
  }
  SyncStatus status(const FakeDevice& d) {
    auto env = d.use();
    return LoadSyncStatus();
  }
  // The synced copy opened with `pass`.
  SyncBundle copy(const std::string& pass = kPass) { return synctest::storedCopy(alice(), pass); }
  // The store's records as it holds them.
  Json records() { return store().Admin("/_admin/sync"); }
  size_t uploads() {
    size_t n = 0;
    for (auto& r : store().RequestsTo("/v1/sync/")) n += r["method"] == "PUT";
    return n;
  }
};

std::vector<std::string> L(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

TEST_F(SyncEngineTest, TwoDevicesEndUpWithEveryEntry) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  a.entries.Endpoints = {endpoint("OLLAMA_BASE_URL", "http://127.0.0.1:11434/v1")};
  a.entries.MCPServers = {mcp("Tools", "http://127.0.0.1:9/mcp", true)};
  b.entries.Keys = {key("GROQ_API_KEY", "gsk-b")};

  auto ea = enable(a, kPass);
  ASSERT_FALSE(ea.Err) << ea.Err.message();
  EXPECT_EQ(ea.Result, (SyncResult{0, 0, 0, true, 0}));
  EXPECT_EQ(status(a).LastVersion, 1);
  EXPECT_TRUE(status(a).Enabled);

  auto eb = enable(b, kPass);
  ASSERT_FALSE(eb.Err) << eb.Err.message();
  EXPECT_EQ(eb.Result, (SyncResult{1, 1, 1, true, 0}));
  EXPECT_EQ(labels(b.entries), L({"e:OLLAMA_BASE_URL", "k:GROQ_API_KEY", "k:OPENAI_API_KEY", "m:Tools"}));
  EXPECT_EQ(labels(copy()), labels(b.entries));
  EXPECT_EQ(status(b).LastVersion, 2);

  // Each adds one more; after a sync on each (and one more on the first)
  // both hold everything.
  a.entries.Keys.push_back(key("A_ONLY", "1"));
  b.entries.MCPServers.push_back(mcp("B Server", "http://127.0.0.1:8/mcp"));
  auto na = now(a);
  ASSERT_FALSE(na.Err) << na.Err.message();
  EXPECT_EQ(na.Result, (SyncResult{1, 0, 0, true, 0}));
  auto nb = now(b);
  ASSERT_FALSE(nb.Err) << nb.Err.message();
  EXPECT_EQ(nb.Result, (SyncResult{1, 0, 0, true, 0}));
  auto na2 = now(a);
  ASSERT_FALSE(na2.Err) << na2.Err.message();
  EXPECT_EQ(na2.Result, (SyncResult{0, 0, 1, false, 0}));
  auto all = L({"e:OLLAMA_BASE_URL", "k:A_ONLY", "k:GROQ_API_KEY", "k:OPENAI_API_KEY", "m:B Server", "m:Tools"});
  EXPECT_EQ(labels(a.entries), all);
  EXPECT_EQ(labels(b.entries), all);
  EXPECT_EQ(labels(copy()), all);
  EXPECT_EQ(status(a).LastVersion, 4);
  EXPECT_EQ(status(b).LastVersion, 4);
  EXPECT_EQ(status(a).Last, na2.Result);
  // The OAuth flag travels; the secret values as they were.
  ASSERT_EQ(b.entries.MCPServers[0].Label, "Tools");
  EXPECT_TRUE(b.entries.MCPServers[0].OAuth);
  EXPECT_EQ(b.entries.Keys[1].Value, "sk-a");
}

// A wrong passphrase, on a machine with entries of its own: no file of its
// home folder, no entry and nothing on the store changes.
TEST_F(SyncEngineTest, WrongPassphraseChangesNothing) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, kPass).Err);
  b.entries.Keys = {key("GROQ_API_KEY", "gsk-b")};
  auto before = testsupport::Snapshot(b.home());
  Json held = records();
  std::string entries = bundleKey(b.entries);
  size_t puts = uploads();

  for (bool again : {false, true}) {
    auto r = enable(b, "not the passphrase", false);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err.Is(ErrSyncPassphraseWrong)) << r.Err.message();
    EXPECT_EQ(r.Err.message(), "qel: that passphrase doesn't open your synced data — nothing was changed");
    EXPECT_EQ(r.Result, SyncResult{});
    EXPECT_EQ(testsupport::Snapshot(b.home()), before) << again;
    EXPECT_EQ(records(), held);
    EXPECT_EQ(bundleKey(b.entries), entries);
    EXPECT_EQ(uploads(), puts);
    EXPECT_TRUE(b.log.empty()) << b.log[0];
  }
  EXPECT_FALSE(status(b).Enabled);
}

TEST_F(SyncEngineTest, EmptyMachines) {
  // Nothing here and no copy: on, at version 0, nothing uploaded.
  FakeDevice empty("empty");
  auto first = enable(empty, kPass);
  ASSERT_FALSE(first.Err) << first.Err.message();
  EXPECT_EQ(first.Result, SyncResult{});
  EXPECT_TRUE(status(empty).Enabled);
  EXPECT_EQ(status(empty).LastVersion, 0);
  EXPECT_EQ(uploads(), 0u);

  // Starting over with nothing never replaces a copy.
  FakeDevice a("a");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, kPass).Err);
  Json held = records();
  FakeDevice fresh("fresh");
  auto before = testsupport::Snapshot(fresh.home());
  auto over = enable(fresh, "a new passphrase", true);
  ASSERT_TRUE(over.Err);
  EXPECT_TRUE(over.Err.Is(ErrNothingToSync));
  EXPECT_EQ(over.Err.message(), "qel: nothing to sync yet — add a key, a local model or an MCP server first");
  EXPECT_EQ(records(), held);
  EXPECT_EQ(testsupport::Snapshot(fresh.home()), before);

  // Joining with the right passphrase takes everything and uploads nothing.
  size_t puts = uploads();
  auto join = enable(fresh, kPass);
  ASSERT_FALSE(join.Err) << join.Err.message();
  EXPECT_EQ(join.Result, (SyncResult{1, 0, 0, false, 0}));
  EXPECT_EQ(uploads(), puts);
  EXPECT_EQ(status(fresh).LastVersion, 1);

  // The first machine syncs again: it finds a record at version 1 but its
  // own version 0, merges it (nothing new) and uploads nothing.
  auto again = now(empty);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.Result, (SyncResult{1, 0, 0, false, 0}));
  EXPECT_EQ(uploads(), puts);
}

TEST_F(SyncEngineTest, StartOverReplacesTheCopyWithoutOpeningIt) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, "the old passphrase").Err);
  b.entries.Keys = {key("GROQ_API_KEY", "gsk-b")};
  auto over = enable(b, "a new passphrase", true);
  ASSERT_FALSE(over.Err) << over.Err.message();
  EXPECT_EQ(over.Result, (SyncResult{0, 0, 0, true, 0}));
  EXPECT_EQ(b.log, L({"build"}));
  EXPECT_EQ(labels(copy("a new passphrase")), L({"k:GROQ_API_KEY"}));
  EXPECT_EQ(labels(b.entries), L({"k:GROQ_API_KEY"}));

  // The other machine keeps failing until sync is turned on again there;
  // the failure is kept as its last error.
  auto stale = now(a);
  ASSERT_TRUE(stale.Err);
  EXPECT_TRUE(stale.Err.Is(ErrSyncPassphraseWrong));
  EXPECT_EQ(status(a).LastError, "that passphrase doesn't open your synced data — nothing was changed");
  EXPECT_EQ(status(a).LastVersion, 1);
  EXPECT_TRUE(status(a).Enabled);
}

TEST_F(SyncEngineTest, ConflictIsRetriedOnceFromVersionZero) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  b.entries.Keys = {key("GROQ_API_KEY", "gsk-b")};
  ASSERT_FALSE(enable(a, kPass).Err);
  ASSERT_FALSE(enable(b, kPass).Err);  // version 2
  ASSERT_FALSE(now(a).Err);            // merges b's key: version 2, nothing to upload

  // While the first machine builds, a third uploads on top of version 2.
  a.entries.Keys.push_back(key("A_NEW", "1"));
  a.onBuild = [&] {
    a.onBuild = nullptr;
    SyncBundle third = copy();
    third.Keys.push_back(key("THIRD", "3"));
    auto sealed = sealSyncBundle(kPass, "vault", third);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(alice().SyncPut(bg, "vault", 2, sealed->Salt, sealed->Nonce, sealed->Ciphertext));
  };
  a.log.clear();
  auto r = now(a);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The second pass merged the third machine's copy in full.
  EXPECT_EQ(r.Result, (SyncResult{1, 0, 0, true, 0}));
  EXPECT_EQ(a.log, L({"unaddable", "build", "apply", "build"}));
  EXPECT_EQ(labels(copy()), L({"k:A_NEW", "k:GROQ_API_KEY", "k:OPENAI_API_KEY", "k:THIRD"}));
  EXPECT_EQ(status(a).LastVersion, 4);

  // Two conflicts in a row end the run; the state keeps its version.
  a.entries.Keys.push_back(key("A_NEWER", "2"));
  store().Fixture({{"method", "PUT"},
                   {"path", "/v1/sync/vault"},
                   {"status", 409},
                   {"body", {{"error", "conflict"}}},
                   {"times", 2}});
  size_t puts = uploads();
  auto twice = now(a);
  ASSERT_TRUE(twice.Err);
  EXPECT_TRUE(twice.Err.Is(ErrSyncConflict)) << twice.Err.message();
  EXPECT_EQ(uploads(), puts + 2);
  EXPECT_EQ(status(a).LastError, "the synced copy changed on another device");
  EXPECT_EQ(status(a).LastVersion, 4);
  // The next run goes through and clears the error.
  auto later = now(a);
  ASSERT_FALSE(later.Err) << later.Err.message();
  EXPECT_EQ(status(a).LastError, "");
  EXPECT_EQ(status(a).LastVersion, 5);
}

TEST_F(SyncEngineTest, EqualBundlesMakeNoUpload) {
  FakeDevice a("a");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, kPass).Err);
  SyncStatus before = status(a);
  size_t puts = uploads();
  a.log.clear();
  auto r = now(a);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Result, SyncResult{});
  EXPECT_EQ(uploads(), puts);
  EXPECT_EQ(a.log, L({"unaddable", "build"}));  // the copy it made is not merged again
  SyncStatus after = status(a);
  EXPECT_EQ(after.LastVersion, before.LastVersion);
  EXPECT_GT(after.LastSync, before.LastSync);

  // A changed note is a change.
  a.entries.Keys[0].Note = "work account";
  auto changed = now(a);
  ASSERT_FALSE(changed.Err);
  EXPECT_TRUE(changed.Result.Uploaded);
  EXPECT_EQ(copy().Keys[0].Note, "work account");
}

// Two devices that hold one label with different values each keep their
// own, so the copy changes at every sync; each sync says which entries it
// changed, and sync.json keeps it for the Settings page.
TEST_F(SyncEngineTest, EntriesThatDifferBetweenDevicesAreReported) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("GROQ_API_KEY", "gsk-a"), key("SAME", "1")};
  a.entries.Endpoints = {endpoint("OLLAMA_BASE_URL", "http://127.0.0.1:11434/v1")};
  b.entries.Keys = {key("GROQ_API_KEY", "gsk-b"), key("SAME", "1")};
  b.entries.Endpoints = {endpoint("OLLAMA_BASE_URL", "http://127.0.0.1:11435/v1")};
  auto ea = enable(a, kPass);
  ASSERT_FALSE(ea.Err) << ea.Err.message();
  EXPECT_TRUE(ea.Result.Differing.empty());  // no copy to differ from

  const std::vector<SyncDiffer> both = {{"key", "GROQ_API_KEY"}, {"endpoint", "OLLAMA_BASE_URL"}};
  auto eb = enable(b, kPass);
  ASSERT_FALSE(eb.Err) << eb.Err.message();
  EXPECT_EQ(eb.Result, (SyncResult{0, 0, 0, true, 0, both}));
  EXPECT_EQ(status(b).Last.Differing, both);
  EXPECT_EQ(copy().Keys[0].Value, "gsk-b");
  for (int round = 0; round < 2; round++) {
    auto na = now(a);
    ASSERT_FALSE(na.Err) << na.Err.message();
    EXPECT_EQ(na.Result, (SyncResult{0, 0, 0, true, 0, both}));
    EXPECT_EQ(status(a).Last.Differing, both);
    EXPECT_EQ(copy().Keys[0].Value, "gsk-a");
    auto nb = now(b);
    ASSERT_FALSE(nb.Err) << nb.Err.message();
    EXPECT_EQ(nb.Result.Differing, both);
    EXPECT_EQ(copy().Keys[0].Value, "gsk-b");
  }
  // Once they agree, the copy stays and nothing is reported.
  a.entries.Keys[0].Value = "gsk-b";
  a.entries.Endpoints[0].Endpoint = "http://127.0.0.1:11435/v1";
  auto agreed = now(a);
  ASSERT_FALSE(agreed.Err) << agreed.Err.message();
  EXPECT_EQ(agreed.Result, SyncResult{});
  EXPECT_TRUE(status(a).Last.Differing.empty());
}

TEST_F(SyncEngineTest, SyncNowWhileOffWritesNothing) {
  FakeDevice a("a");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  auto before = testsupport::Snapshot(a.home());
  auto r = now(a);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Is(ErrSyncNotOn));
  EXPECT_EQ(r.Err.message(), "qel: sync is not turned on on this device");
  EXPECT_EQ(testsupport::Snapshot(a.home()), before);
  EXPECT_TRUE(store().RequestsTo("/v1/sync/").empty());
  EXPECT_TRUE(a.log.empty());
}

// Entries of the copy that this machine cannot add stay in the copy, in
// every later upload, while this machine's own deletions leave it.
TEST_F(SyncEngineTest, SkippedEntriesTravelOnInTheCopy) {
  FakeDevice a("a"), b("b");
  a.refusedPurposes.clear();
  a.refusedMCPURLs.clear();
  a.entries.Keys = {key("NEWER_KEY", "n", "bogus"), key("SHARED", "s")};
  a.entries.MCPServers = {mcp("Old", "ftp://refused")};
  ASSERT_FALSE(enable(a, kPass).Err);

  b.entries.Keys = {key("B_KEY", "b")};
  auto eb = enable(b, kPass);
  ASSERT_FALSE(eb.Err) << eb.Err.message();
  EXPECT_EQ(eb.Result, (SyncResult{1, 0, 0, true, 2}));
  EXPECT_EQ(labels(b.entries), L({"k:B_KEY", "k:SHARED"}));
  auto everything = L({"k:B_KEY", "k:NEWER_KEY", "k:SHARED", "m:Old"});
  EXPECT_EQ(labels(copy()), everything);

  // An upload without a merge (the copy is this machine's own) still
  // carries them.
  b.entries.Keys.push_back(key("B_MORE", "m"));
  auto more = now(b);
  ASSERT_FALSE(more.Err) << more.Err.message();
  EXPECT_TRUE(more.Result.Uploaded);
  EXPECT_EQ(labels(copy()), L({"k:B_KEY", "k:B_MORE", "k:NEWER_KEY", "k:SHARED", "m:Old"}));
  SyncBundle c = copy();
  auto carried = std::find_if(c.Keys.begin(), c.Keys.end(), [](const SyncKey& k) { return k.Label == "NEWER_KEY"; });
  ASSERT_NE(carried, c.Keys.end());
  EXPECT_EQ(carried->Purpose, "bogus");  // unchanged

  // Nothing else changed: no upload.
  size_t puts = uploads();
  ASSERT_FALSE(now(b).Err);
  EXPECT_EQ(uploads(), puts);

  // A deletion here leaves the copy with this machine's next upload.
  b.entries.Keys.erase(b.entries.Keys.begin());  // B_KEY
  ASSERT_FALSE(now(b).Err);
  EXPECT_EQ(labels(copy()), L({"k:B_MORE", "k:NEWER_KEY", "k:SHARED", "m:Old"}));

  // The first machine loses nothing of its own.
  auto na = now(a);
  ASSERT_FALSE(na.Err) << na.Err.message();
  EXPECT_EQ(labels(a.entries), L({"k:B_MORE", "k:NEWER_KEY", "k:SHARED", "m:Old"}));
}

// A merge that fails part way: the entries it added stay, the counts so
// far come back, sync stays off and the copy is not touched.
TEST_F(SyncEngineTest, MergeFailureKeepsWhatWasAdded) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("K1", "1"), key("K2", "2"), key("K3", "3")};
  ASSERT_FALSE(enable(a, kPass).Err);
  Json held = records();
  b.failApplyAfter = 1;
  auto r = enable(b, kPass);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "qel: write vault: disk full");
  EXPECT_EQ(r.Result, (SyncResult{1, 0, 0, false, 0}));
  EXPECT_EQ(labels(b.entries), L({"k:K1"}));
  EXPECT_FALSE(base::PathExists(b.syncFile()));
  EXPECT_EQ(records(), held);
}

TEST_F(SyncEngineTest, SavedPassphraseThatCannotBeUsed) {
  struct Case {
    std::string what;
    std::function<void(FakeDevice&)> spoil;
    std::string want;
  } cases[] = {
      {"vault key gone", [](FakeDevice& d) { d.vaultKeyMissing = true; }, "qel: read vault key: no such file"},
      {"vault key changed", [](FakeDevice& d) { d.vaultKey = std::string(32, 'x'); },
       "qel: the saved sync passphrase can't be read (the vault key changed); turn sync off and on again"},
      {"damaged text",
       [](FakeDevice& d) {
         std::string text = testsupport::ReadAll(d.syncFile());
         size_t at = text.find("\"passphrase_ct\": \"");
         ASSERT_NE(at, std::string::npos) << text;
         text.insert(at + 18, 1, '!');
         ASSERT_TRUE(base::WriteFile(d.syncFile(), text, 0600));
       },
       "qel: the saved sync passphrase is damaged; turn sync off and on again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store().Reset();
    store().AddUser("tok-alice", "alice@example.com", "alice");
    FakeDevice a("a");
    a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
    ASSERT_FALSE(enable(a, kPass).Err);
    c.spoil(a);
    auto before = testsupport::Snapshot(a.home());
    size_t requests = store().Requests().size();
    auto r = now(a);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), c.want);
    // Not recorded, and nothing asked of the store.
    EXPECT_EQ(testsupport::Snapshot(a.home()), before);
    EXPECT_EQ(store().Requests().size(), requests);
  }
}

TEST_F(SyncEngineTest, StoredLastErrorIsCutOnACharacterBoundary) {
  FakeDevice a("a");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, kPass).Err);
  std::string accents;
  for (int i = 0; i < 200; i++) accents += "\xc3\xa9";
  store().Fixture({{"path", "/v1/sync/vault"}, {"status", 500}, {"body", {{"error", accents}}}, {"times", 1}});
  auto r = now(a);
  ASSERT_TRUE(r.Err);
  std::string full = "/v1/sync/vault returned 500: " + accents;  // 29 bytes before the accents
  ASSERT_EQ(r.Err.message(), "qel: " + full);
  std::string kept = status(a).LastError;
  EXPECT_EQ(kept, full.substr(0, 299));
  EXPECT_TRUE(base::ValidUTF8(kept));
}

TEST_F(SyncEngineTest, PassphraseLength) {
  struct Case {
    std::string pass;
    bool ok;
  } cases[] = {
      {"1234567", false},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", false},  // 7 characters in 14 bytes
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", true},
      {" 123456 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    store().Reset();
    store().AddUser("tok-alice", "alice@example.com", "alice");
    FakeDevice a("a");
    a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
    auto r = enable(a, c.pass);
    if (!c.ok) {
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err.Is(ErrSyncPassphraseTooShort));
      EXPECT_EQ(r.Err.message(), "qel: choose a sync passphrase of at least 8 characters");
      EXPECT_TRUE(store().Requests().empty());
      EXPECT_TRUE(a.log.empty());
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(labels(copy(c.pass)), L({"k:OPENAI_API_KEY"}));
  }
  // Used as typed: without its spaces it does not open.
  auto rec = alice().SyncGet(bg, "vault");
  ASSERT_TRUE(rec);
  auto trimmed = openSyncBundle("123456", "vault", rec->Sealed.Salt, rec->Sealed.Nonce, rec->Sealed.Ciphertext);
  EXPECT_TRUE(!trimmed && trimmed.error().Is(ErrSyncPassphraseWrong));
}

TEST_F(SyncEngineTest, OffAndDeleteCopy) {
  FakeDevice a("a");
  // On with nothing anywhere: there is no copy to delete, and sync stays on.
  ASSERT_FALSE(enable(a, kPass).Err);
  {
    auto env = a.use();
    auto missing = SyncDeleteCopy(bg, aliceSignIn());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNotFound));
  }
  EXPECT_TRUE(status(a).Enabled);

  // A store refusal leaves everything as it was.
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(now(a).Err);
  store().Fixture(
      {{"method", "DELETE"}, {"path", "/v1/sync/vault"}, {"status", 500}, {"body", {{"error", "down"}}}, {"times", 1}});
  {
    auto env = a.use();
    EXPECT_FALSE(SyncDeleteCopy(bg, aliceSignIn()));
  }
  EXPECT_TRUE(status(a).Enabled);
  EXPECT_EQ(labels(copy()), L({"k:OPENAI_API_KEY"}));

  // Deleted: the copy and this machine's state go, the entries stay.
  {
    auto env = a.use();
    ASSERT_TRUE(SyncDeleteCopy(bg, aliceSignIn()));
  }
  EXPECT_FALSE(status(a).Enabled);
  EXPECT_FALSE(base::PathExists(a.syncFile()));
  EXPECT_TRUE(alice().SyncGet(bg, "vault").error().Is(ErrNothingSynced));
  EXPECT_EQ(labels(a.entries), L({"k:OPENAI_API_KEY"}));

  // Off: this machine's state goes, the copy stays.
  ASSERT_FALSE(enable(a, kPass).Err);
  Json held = records();
  {
    auto env = a.use();
    ASSERT_TRUE(SyncOff());
    ASSERT_TRUE(SyncOff());
  }
  EXPECT_FALSE(base::PathExists(a.syncFile()));
  EXPECT_EQ(records(), held);
  EXPECT_TRUE(now(a).Err.Is(ErrSyncNotOn));
}

// Every operation holds the process-wide sync lock for its whole run, store
// calls included.
TEST_F(SyncEngineTest, OperationsHoldTheSyncLock) {
  FakeDevice a("a");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  std::vector<bool> heldDuringBuild;
  // Asked from another thread, as a second operation would.
  auto held = [] {
    bool free = false;
    std::thread t([&] {
      free = syncMu.try_lock();
      if (free) syncMu.unlock();
    });
    t.join();
    return !free;
  };
  a.onBuild = [&] { heldDuringBuild.push_back(held()); };
  ASSERT_FALSE(enable(a, kPass).Err);
  a.entries.Keys.push_back(key("MORE", "m"));
  ASSERT_FALSE(now(a).Err);
  EXPECT_EQ(heldDuringBuild, (std::vector<bool>{true, true}));
  EXPECT_FALSE(held());
}

// A machine whose sync is on meets a deleted copy: with anything local it
// uploads a new one, whose version is new to every machine.
TEST_F(SyncEngineTest, DeletedCopyIsMadeAgain) {
  FakeDevice a("a"), b("b");
  a.entries.Keys = {key("OPENAI_API_KEY", "sk-a")};
  ASSERT_FALSE(enable(a, kPass).Err);
  ASSERT_FALSE(enable(b, kPass).Err);  // takes the key, version 1
  {
    auto env = a.use();
    ASSERT_TRUE(SyncDeleteCopy(bg, aliceSignIn()));
  }
  auto r = now(b);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.Result.Uploaded);
  EXPECT_GT(status(b).LastVersion, 1);
  EXPECT_EQ(labels(copy()), L({"k:OPENAI_API_KEY"}));
}

}  // namespace
}  // namespace qel
