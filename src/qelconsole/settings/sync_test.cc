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
  // Makes `dir` the home folder in force, signed in as alice.
  void use(const testsupport::TempDir& dir) {
    env_.Set("QEL_HOME", dir.path());
    qel::Config c;
    c.APIBaseURL = store().URL();
    c.Token = "tok-alice";
    c.Email = "alice@example.com";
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

}  // namespace
}  // namespace qelconsole
