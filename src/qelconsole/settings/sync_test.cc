// Credential sync from the Settings and Vault pages with two home folders
// (two devices, one after the other in this process) against the local
// test store: the real vault, the real sync engine, the real store client.
#include "qel/sync/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "httpserver/form.h"
#include "qel/vault/vault.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/settings/settings_internal.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> labels() {
  std::vector<std::string> out;
  auto list = qel::VaultList();
  EXPECT_TRUE(list) << list.error().message();
  if (list) {
    for (const auto& e : *list) out.push_back(e.Label);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SyncPagesTest : public testsupport::StoreTest {
 protected:
  // Makes `dir` the home folder in force, signed in as alice (or as the
  // account of `token` and `email`).
  void use(const testsupport::TempDir& dir, const std::string& token = "tok-alice",
           const std::string& email = "alice@example.com") {
    env_.Set("QEL_HOME", dir.path());
    qel::Config c;
    c.APIBaseURL = store().URL();
    c.Token = token;
    c.Email = email;
    ASSERT_TRUE(c.Save());
  }
  testsupport::ScopedEnv env_;
  testsupport::TempDir a_, b_;
};

TEST_F(SyncPagesTest, TwoDevices) {
  const std::string enable = "passphrase=correct+horse+battery&passphrase_confirm=correct+horse+battery";

  // Device A holds one key and turns sync on.
  use(a_);
  ASSERT_TRUE(qel::VaultAdd("OPENAI_API_KEY", "openai", "sk-proj-aaaaaaaaaaaa", "", "any", ""));
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole devA{account};
  auto on = devA.fetch("POST", "/settings/sync/enable", kForm, enable);
  EXPECT_EQ(flashOf(on).ok, "sync is on \u2014 in sync") << flashOf(on).err;
  EXPECT_TRUE(qel::LoadSyncStatus().Enabled);

  // Device B: a wrong passphrase changes nothing.
  use(b_);
  ServedConsole devB{account};
  ServerPeer::setSyncDelay(*devB.console, 200ms);
  auto wrong = devB.fetch("POST", "/settings/sync/enable", kForm,
                          "passphrase=not+the+passphrase&passphrase_confirm=not+the+passphrase");
  EXPECT_EQ(flashOf(wrong).err, syncError(qel::ErrSyncPassphraseWrong));
  EXPECT_EQ(labels(), std::vector<std::string>{});
  EXPECT_FALSE(qel::LoadSyncStatus().Enabled);
  auto stored = store().Admin("/_admin/sync");
  ASSERT_EQ(stored["u-alice"].size(), 1u) << stored.dump();

  // The same passphrase brings A's key.
  auto onB = devB.fetch("POST", "/settings/sync/enable", kForm, enable);
  EXPECT_EQ(flashOf(onB).ok, "sync is on \u2014 added 1 key from your synced copy") << flashOf(onB).err;
  EXPECT_EQ(labels(), std::vector<std::string>{"OPENAI_API_KEY"});
  auto page = devB.fetch("GET", "/settings");
  EXPECT_NE(page.body.find("last synced"), std::string::npos);
  EXPECT_EQ(page.body.find("not yet"), std::string::npos);

  // A key added on B's vault page travels after the debounce.
  auto add = devB.fetch("POST", "/vault", kForm, "label=GROQ_API_KEY&provider=groq&value=gsk_bbbbbbbbbbbbbbbb");
  ASSERT_EQ(add.status, 303);
  auto& syncer = ServerPeer::syncer(*devB.console);
  ASSERT_TRUE(syncer.waitIdle(30s));
  EXPECT_EQ(syncer.fired(), 1);
  EXPECT_EQ(qel::LoadSyncStatus().LastError, "");

  use(a_);
  auto now = devA.fetch("POST", "/settings/sync/now");
  EXPECT_EQ(flashOf(now).ok, "synced \u2014 added 1 key from your synced copy") << flashOf(now).err;
  EXPECT_EQ(labels(), (std::vector<std::string>{"GROQ_API_KEY", "OPENAI_API_KEY"}));

  // Off on A: the copy stays; delete on B: the copy goes, the keys stay.
  auto off = devA.fetch("POST", "/settings/sync/off");
  EXPECT_EQ(flashOf(off).err, "");
  EXPECT_FALSE(qel::LoadSyncStatus().Enabled);
  EXPECT_EQ(store().Admin("/_admin/sync")["u-alice"].size(), 1u);

  use(b_);
  auto del = devB.fetch("POST", "/settings/sync/delete");
  EXPECT_EQ(flashOf(del).ok, "the synced copy was deleted and sync is off \u2014 keys on your devices were not touched")
      << flashOf(del).err;
  EXPECT_FALSE(qel::LoadSyncStatus().Enabled);
  EXPECT_EQ(labels(), (std::vector<std::string>{"GROQ_API_KEY", "OPENAI_API_KEY"}));
  auto left = store().Admin("/_admin/sync");
  EXPECT_TRUE(!left.contains("u-alice") || left["u-alice"].empty()) << left.dump();
}

// Sync on for alice; bob signs in on the same machine through the
// console's sign-in: nothing reaches either account's copy and the page
// says why; alice signed in again syncs as before; bob turning sync on
// makes his own copy. The vault here is never touched by the switch.
TEST_F(SyncPagesTest, SyncBelongsToTheAccountThatTurnedItOn) {
  store().AddUser("tok-bob", "bob@example.com", "bob");
  use(a_);
  ASSERT_TRUE(qel::VaultAdd("OPENAI_API_KEY", "openai", "sk-proj-aaaaaaaaaaaa", "", "any", ""));
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole dev{account};
  ServerPeer::setSyncDelay(*dev.console, 200ms);
  auto signInAs = [&](const std::string& email) {
    ASSERT_EQ(dev.fetch("POST", "/signout").status, 303);
    const std::string field = "email=" + email.substr(0, email.find('@')) + "%40" + email.substr(email.find('@') + 1);
    ASSERT_EQ(dev.fetch("POST", "/signin", kForm, field).status, 303);
    auto v = dev.fetch("POST", "/signin/verify", kForm, field + "&code=424242");
    ASSERT_EQ(v.header("Location"), "/") << v.header("Location");
    ASSERT_EQ(qel::LoadOrDefault().Email, email);
  };
  auto on = dev.fetch("POST", "/settings/sync/enable", kForm,
                      "passphrase=correct+horse+battery&passphrase_confirm=correct+horse+battery");
  ASSERT_EQ(flashOf(on).ok, "sync is on \u2014 in sync") << flashOf(on).err;
  const auto aliceCopy = store().Admin("/_admin/sync")["u-alice"];

  signInAs("bob@example.com");
  const std::string why = "sync was turned on for alice@example.com; sign in as it, or turn sync on for this account";
  EXPECT_NE(dev.fetch("GET", "/settings").body.find(why), std::string::npos);
  EXPECT_EQ(flashOf(dev.fetch("POST", "/settings/sync/now")).err, why);
  EXPECT_EQ(flashOf(dev.fetch("POST", "/settings/sync/delete")).err, why);
  // A key added on the vault page: the background sync sends nothing.
  ASSERT_EQ(dev.fetch("POST", "/vault", kForm, "label=GROQ_API_KEY&provider=groq&value=gsk_bbbbbbbbbbbbbbbb").status,
            303);
  auto& syncer = ServerPeer::syncer(*dev.console);
  ASSERT_TRUE(syncer.waitIdle(30s));
  EXPECT_EQ(syncer.fired(), 1);
  auto held = store().Admin("/_admin/sync");
  EXPECT_FALSE(held.contains("u-bob")) << held.dump();
  EXPECT_EQ(held["u-alice"], aliceCopy);
  EXPECT_EQ(labels(), (std::vector<std::string>{"GROQ_API_KEY", "OPENAI_API_KEY"}));

  // Alice again: as before, the key added meanwhile included.
  signInAs("alice@example.com");
  EXPECT_EQ(dev.fetch("GET", "/settings").body.find("sign in as it"), std::string::npos);
  auto now = dev.fetch("POST", "/settings/sync/now");
  EXPECT_EQ(flashOf(now).ok, "synced \u2014 in sync") << flashOf(now).err;
  EXPECT_EQ(store().Admin("/_admin/sync")["u-alice"]["vault"]["version"], 2);

  // Bob turns sync on for himself, with a passphrase of his own.
  signInAs("bob@example.com");
  auto bobOn = dev.fetch("POST", "/settings/sync/enable", kForm,
                         "passphrase=bobs+own+passphrase&passphrase_confirm=bobs+own+passphrase");
  EXPECT_EQ(flashOf(bobOn).ok, "sync is on \u2014 in sync") << flashOf(bobOn).err;
  EXPECT_EQ(store().Admin("/_admin/sync")["u-alice"]["vault"]["version"], 2);
  EXPECT_EQ(labels(), (std::vector<std::string>{"GROQ_API_KEY", "OPENAI_API_KEY"}));

  // Bob's copy opens with his passphrase on his other device, not with
  // alice's.
  use(b_, "tok-bob", "bob@example.com");
  ServedConsole devB{account};
  auto wrong = devB.fetch("POST", "/settings/sync/enable", kForm,
                          "passphrase=correct+horse+battery&passphrase_confirm=correct+horse+battery");
  EXPECT_EQ(flashOf(wrong).err, syncError(qel::ErrSyncPassphraseWrong));
  auto his = devB.fetch("POST", "/settings/sync/enable", kForm,
                        "passphrase=bobs+own+passphrase&passphrase_confirm=bobs+own+passphrase");
  EXPECT_EQ(flashOf(his).ok, "sync is on \u2014 added 2 keys from your synced copy") << flashOf(his).err;
}

}  // namespace
}  // namespace qelconsole
