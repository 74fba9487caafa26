// Sync belongs to the store account that turned it on: another account
// signed in on the machine syncs nothing, deletes nothing, and may turn
// sync on for itself; a state file of an earlier version, which names no
// account, is bound to the first account that syncs with it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "qel/sync/sync_internal.h"
#include "qel/sync/sync_testing.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using synctest::FakeDevice;
using synctest::key;
using synctest::labels;
using testsupport::bg;

const std::string kAlicePass = "correct horse battery";
const std::string kBobPass = "bob's own passphrase";

TEST(SyncAccount, OfASignIn) {
  EXPECT_EQ(SyncAccountOf(Config{" http://127.0.0.1:9// ", "t", "  Alice@Example.COM "}),
            (SyncAccount{"http://127.0.0.1:9", "alice@example.com"}));
  EXPECT_EQ(SyncAccountOf(Config{"http://127.0.0.1:9", "", ""}), (SyncAccount{"http://127.0.0.1:9", ""}));
}

// Who is refused under which state, and in which words.
TEST(SyncAccount, Refusals) {
  const std::string tail = "; sign in as it, or turn sync on for this account";
  const SyncAccount alice{"http://127.0.0.1:9", "alice@example.com"};
  const SyncAccount bob{"http://127.0.0.1:9", "bob@example.com"};
  const SyncAccount aliceElsewhere{"https://store.example", "alice@example.com"};
  const SyncAccount noEmail{"http://127.0.0.1:9", ""};
  const SyncAccount signedOut{"http://127.0.0.1:9", ""};
  // The same store as its address may be typed: scheme and host in any
  // case, the scheme's own port written out.
  const SyncAccount aliceCapitals{"HTTP://Store.Example:80", "alice@example.com"};
  const SyncAccount aliceLower{"http://store.example", "alice@example.com"};
  const SyncAccount aliceOtherPort{"http://store.example:8080", "alice@example.com"};
  const SyncAccount aliceOtherPath{"http://store.example/Other", "alice@example.com"};
  // A password in the store's address is no word of the refusal, which
  // the settings page carries in its address.
  const SyncAccount aliceWithPassword{"https://me:hunter2@store.example", "alice@example.com"};
  struct Case {
    std::string what;
    bool enabled;
    std::optional<SyncAccount> bound;
    SyncAccount current;
    std::string want;  // "" for no refusal
  };
  const Case cases[] = {
      {"the same account", true, alice, alice, ""},
      {"another account", true, alice, bob, "qel: sync was turned on for alice@example.com" + tail},
      {"the same e-mail on another store", true, alice, aliceElsewhere,
       "qel: sync was turned on for alice@example.com at http://127.0.0.1:9" + tail},
      {"signed out", true, alice, signedOut, "qel: sync was turned on for alice@example.com" + tail},
      {"an account without an e-mail", true, noEmail, bob,
       "qel: sync was turned on for an account without an e-mail" + tail},
      {"not bound yet", true, std::nullopt, bob, ""},
      {"the same store in capitals", true, aliceCapitals, aliceLower, ""},
      {"the same store, bound in lower case", true, aliceLower, aliceCapitals, ""},
      {"another port of the store's host", true, aliceLower, aliceOtherPort,
       "qel: sync was turned on for alice@example.com at http://store.example" + tail},
      {"another path on the store's host", true, aliceLower, aliceOtherPath,
       "qel: sync was turned on for alice@example.com at http://store.example" + tail},
      {"a store address with a password in it", true, aliceWithPassword, alice,
       "qel: sync was turned on for alice@example.com at https://store.example" + tail},
      {"sync off", false, alice, bob, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncStatus st;
    st.Enabled = c.enabled;
    st.Account = c.bound;
    base::Error err = SyncRefusal(st, c.current);
    EXPECT_EQ(err ? err.message() : "", c.want);
    EXPECT_EQ(err.Is(ErrSyncOtherAccount), !c.want.empty());
  }
}

class SyncAccountTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().AddUser("tok-bob", "bob@example.com", "bob");
  }
  Config bobSignIn() { return Config{store().URL(), "tok-bob", "bob@example.com"}; }

  SyncOutcome enable(FakeDevice& d, const Config& as, const std::string& pass) {
    auto env = d.use();
    return syncEnable(d.deps(), bg, NewClient(as), SyncAccountOf(as), pass, false);
  }
  SyncOutcome now(FakeDevice& d, const Config& as) {
    auto env = d.use();
    return syncNow(d.deps(), bg, NewClient(as), SyncAccountOf(as));
  }
  base::Status deleteCopy(FakeDevice& d, const Config& as) {
    auto env = d.use();
    return syncDeleteCopy(bg, NewClient(as), SyncAccountOf(as));
  }
  SyncStatus status(const FakeDevice& d) {
    auto env = d.use();
    return LoadSyncStatus();
  }
  // Every account's records as the store holds them.
  Json records() { return store().Admin("/_admin/sync"); }
  size_t syncRequests() { return store().RequestsTo("/v1/sync/").size(); }
};

TEST_F(SyncAccountTest, AnotherAccountSyncsNothingAndMayTurnSyncOnForItself) {
  FakeDevice dev("a");
  dev.entries.Keys = {key("OPENAI_API_KEY", "sk-alice")};
  ASSERT_FALSE(enable(dev, aliceSignIn(), kAlicePass).Err);
  EXPECT_EQ(status(dev).Account, SyncAccountOf(aliceSignIn()));
  const Json aliceOnly = records();
  ASSERT_EQ(aliceOnly.size(), 1u) << aliceOnly.dump();

  // Bob signs in on this machine: nothing is fetched, merged, uploaded or
  // deleted, and nothing here changes.
  dev.entries.Keys.push_back(key("ADDED_LATER", "x"));
  const auto home = testsupport::Snapshot(dev.home());
  const std::string entries = bundleKey(dev.entries);
  const size_t asked = syncRequests();
  const std::string refusal =
      "qel: sync was turned on for alice@example.com; sign in as it, or turn sync on for this account";
  auto refused = now(dev, bobSignIn());
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(refused.Err.Is(ErrSyncOtherAccount));
  EXPECT_EQ(refused.Err.message(), refusal);
  EXPECT_EQ(refused.Result, SyncResult{});
  auto notDeleted = deleteCopy(dev, bobSignIn());
  ASSERT_FALSE(notDeleted);
  EXPECT_EQ(notDeleted.error().message(), refusal);
  EXPECT_EQ(syncRequests(), asked);
  EXPECT_EQ(records(), aliceOnly);
  EXPECT_EQ(testsupport::Snapshot(dev.home()), home);
  EXPECT_EQ(bundleKey(dev.entries), entries);
  EXPECT_EQ(dev.log, (std::vector<std::string>{"build"}));  // the enable's alone

  // Alice again: syncs as before.
  auto again = now(dev, aliceSignIn());
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_TRUE(again.Result.Uploaded);
  EXPECT_EQ(labels(synctest::storedCopy(alice(), kAlicePass)),
            (std::vector<std::string>{"k:ADDED_LATER", "k:OPENAI_API_KEY"}));

  // Bob turns sync on for himself: a copy of his own, with his own
  // passphrase; alice's copy stays as it was.
  const Json aliceRecord = records()["u-alice"];
  auto bobOn = enable(dev, bobSignIn(), kBobPass);
  ASSERT_FALSE(bobOn.Err) << bobOn.Err.message();
  EXPECT_EQ(status(dev).Account, SyncAccountOf(bobSignIn()));
  const Client bob = store().client("tok-bob");
  EXPECT_EQ(labels(synctest::storedCopy(bob, kBobPass)), labels(dev.entries));
  auto rec = bob.SyncGet(bg, "vault");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(openSyncBundle(kAlicePass, "vault", rec->Sealed.Salt, rec->Sealed.Nonce, rec->Sealed.Ciphertext));
  EXPECT_EQ(records()["u-alice"], aliceRecord);
  EXPECT_FALSE(now(dev, bobSignIn()).Err);

  // Now alice is the other account here.
  auto aliceRefused = now(dev, aliceSignIn());
  EXPECT_EQ(aliceRefused.Err.message(),
            "qel: sync was turned on for bob@example.com; sign in as it, or turn sync on for this account");
}

// A state file without "account" keeps working, and belongs to the first
// account that syncs with it from then on.
TEST_F(SyncAccountTest, AnEarlierStateIsBoundAtItsNextSync) {
  FakeDevice dev("a");
  dev.entries.Keys = {key("OPENAI_API_KEY", "sk-alice")};
  ASSERT_FALSE(enable(dev, aliceSignIn(), kAlicePass).Err);
  auto text = base::ReadFile(dev.syncFile());
  ASSERT_TRUE(text);
  Json earlier = Json::parse(*text);
  earlier.erase("account");
  ASSERT_TRUE(base::WriteFile(dev.syncFile(), earlier.dump(2) + "\n", 0600));
  EXPECT_EQ(status(dev).Account, std::nullopt);
  EXPECT_TRUE(status(dev).Enabled);

  // Not signed in: the sync fails at the store and binds nothing.
  Config signedOut{store().URL(), "", ""};
  auto out = now(dev, signedOut);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err.Is(ErrNotSignedIn)) << out.Err.message();
  EXPECT_EQ(status(dev).Account, std::nullopt);

  dev.entries.Keys.push_back(key("MORE", "m"));
  auto bound = now(dev, aliceSignIn());
  ASSERT_FALSE(bound.Err) << bound.Err.message();
  EXPECT_TRUE(bound.Result.Uploaded);
  EXPECT_EQ(status(dev).Account, SyncAccountOf(aliceSignIn()));
  EXPECT_EQ(labels(synctest::storedCopy(alice(), kAlicePass)),
            (std::vector<std::string>{"k:MORE", "k:OPENAI_API_KEY"}));
  EXPECT_TRUE(now(dev, bobSignIn()).Err.Is(ErrSyncOtherAccount));
  EXPECT_EQ(records().count("u-bob"), 0u);
}

}  // namespace
}  // namespace qel
