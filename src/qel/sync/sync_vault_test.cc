#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/mcp/registry.h"
#include "qel/mcp/registry_file.h"
#include "qel/sync/sync_testing.h"
#include "qel/sync/sync_vault_internal.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_testing.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using qel::testing::Plain;
using synctest::noMCPRegistry;

using testsupport::bg;

std::string bundleJSON(const SyncBundle& b) { return base::Marshal(ToJson(b)); }

// vault.json with these entries (and notes) sealed under the test key.
void writeVault(const std::vector<std::pair<Plain, std::string>>& entries) {
  auto home = Home();
  ASSERT_TRUE(home);
  qel::testing::WriteTestKey(*home);
  std::vector<storedEntry> stored;
  for (const auto& [p, note] : entries) {
    stored.push_back(qel::testing::Stored(p));
    stored.back().Note = note;
  }
  ASSERT_TRUE(writeVaultFile(stored));
}

TEST(SyncVault, BuildsFromTheVaultInFileOrder) {
  testsupport::TempHome home;
  // No vault: an empty bundle, and no vault key made for it.
  auto none = buildSyncBundle(noMCPRegistry());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->IsEmpty());
  EXPECT_EQ(bundleJSON(*none), R"({"version":1})");
  EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "vault.key")));

  writeVault({
      {Plain{"", "OPENAI_API_KEY", "openai", "", "", "gpt-4o", "", "sk-one"}, "work"},
      {Plain{"endpoint", "OLLAMA_BASE_URL", "local", "chat", "http://127.0.0.1:11434/v1", "", "OLLAMA_KEY", "local"},
       ""},
      {Plain{"other", "ODD", "", "tts", "", "", "", "v"}, ""},
  });
  auto b = buildSyncBundle(noMCPRegistry());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(bundleJSON(*b),
            R"({"version":1,"keys":[{"label":"OPENAI_API_KEY","provider":"openai","purpose":"any","model":"gpt-4o",)"
            R"("note":"work","value":"sk-one"},{"label":"ODD","purpose":"tts","value":"v"}],)"
            R"("endpoints":[{"label":"OLLAMA_BASE_URL","provider":"local","purpose":"chat",)"
            R"("endpoint":"http://127.0.0.1:11434/v1","key_var":"OLLAMA_KEY","api_key":"local"}]})");
}

// An entry that does not open fails every build.
TEST(SyncVault, BuildFailsOnAnEntryThatDoesNotOpen) {
  struct Case {
    std::string what;
    std::function<void(const std::string& home)> spoil;
    std::string wantPrefix;
  } cases[] = {
      {"other key",
       [](const std::string& home) {
         ASSERT_TRUE(
             base::WriteFile(base::JoinPath(home, "vault.key"), base::Base64Encode(std::string(32, 'z')), 0600));
       },
       "qel: decrypt vault entry \"K2\": "},
      {"key removed", [](const std::string& home) { ASSERT_TRUE(base::RemoveAll(base::JoinPath(home, "vault.key"))); },
       "qel: vault key at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome home;
    writeVault({{Plain{"", "K2", "", "", "", "", "", "secret"}, ""}});
    c.spoil(home.path());
    auto b = buildSyncBundle(noMCPRegistry());
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::HasPrefix(b.error().message(), c.wantPrefix)) << b.error().message();
  }
  testsupport::TempHome home;
  writeVault({{Plain{"", "K3", "", "", "", "", "", "secret"}, ""}});
  auto entries = readVaultFile();
  ASSERT_TRUE(entries);
  (*entries)[0].Nonce = "not base64!";
  auto opened = openVaultEntry(qel::testing::TestKey(), (*entries)[0]);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::HasPrefix(opened.error().message(), "qel: decrypt vault entry \"K3\": illegal base64"))
      << opened.error().message();
}

// The merge through the vault's own add operations: local entries win,
// identities ignore a blank purpose, refused entries are skipped and
// carried, and the check-only path agrees with the adds.
TEST(SyncVault, MergeTable) {
  testsupport::TempHome home;
  ASSERT_TRUE(VaultAdd("OPENAI_API_KEY", "openai", "sk-local", "", "any", ""));
  ASSERT_TRUE(VaultAddEndpoint("OLLAMA_BASE_URL", "local", "http://127.0.0.1:11434/v1", "", "", "", "", "chat"));
  auto vaultBefore = testsupport::ReadAll(base::JoinPath(home.path(), "vault.json"));

  SyncBundle remote;
  remote.Keys = {
      {"OPENAI_API_KEY", "openai", "", "", "", "sk-remote"},     // same entry: blank purpose is "any"
      {"OPENAI_API_KEY", "openai", "chat", "", "n", "sk-chat"},  // another purpose: added
      {"WEIRD", "", "bogus", "", "", "w"},                       // unknown purpose: skipped
      {"GROQ_API_KEY", "openai", "any", "", "", "gsk_123456"},   // another provider's shape: skipped
      {"BAD LABEL", "", "any", "", "", "b"},                     // not a variable name: skipped
      {"DUP", "", "any", "", "", "first"},                       // added
      {"DUP", "", "", "", "", "second"},                         // then present: nothing
  };
  remote.Endpoints = {
      {"LOCAL_URL", "local", "any", "http://127.0.0.1:8000/v1", "", "LOCAL_KEY", "", "local"},  // added
      {"", "", "any", "http://127.0.0.1:9000/v1", "", "", "", "sk-x"},      // becomes OPENAI_BASE_URL: added
      {"", "", "any", "http://127.0.0.1:9001/v1", "", "", "", "sk-y"},      // that one again: exists, nothing
      {"FTP_URL", "", "any", "ftp://127.0.0.1/v1", "", "", "", ""},         // not http: skipped
      {"OPENAI_API_KEY", "", "", "http://127.0.0.1:1/v1", "", "", "", ""},  // a key's identity: present
  };
  remote.MCPServers = {{"Tools", "http://127.0.0.1:9/mcp", "", "none", "", "", true}};

  syncMerge out;
  ASSERT_TRUE(applySyncBundle(noMCPRegistry(), remote, out));
  EXPECT_EQ(out.Counts, (SyncResult{2, 2, 0, false, 5}));
  std::vector<std::string> carried;
  for (const auto& k : out.Carried.Keys) carried.push_back("k:" + k.Label);
  for (const auto& e : out.Carried.Endpoints) carried.push_back("e:" + e.Label);
  for (const auto& s : out.Carried.MCPServers) carried.push_back("m:" + s.Label);
  EXPECT_EQ(carried, (std::vector<std::string>{"k:WEIRD", "k:GROQ_API_KEY", "k:BAD LABEL", "e:FTP_URL", "m:Tools"}));

  // What the vault holds now; the local value of a present entry is kept,
  // an endpoint without a key has "local" again.
  auto after = buildSyncBundle(noMCPRegistry());
  ASSERT_TRUE(after) << after.error().message();
  std::vector<std::string> keys, endpoints;
  for (const auto& k : after->Keys) keys.push_back(k.Label + "/" + k.Purpose + "=" + k.Value);
  for (const auto& e : after->Endpoints) endpoints.push_back(e.Label + "/" + e.Purpose + "=" + e.APIKey);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"OPENAI_API_KEY/any=sk-local", "OPENAI_API_KEY/chat=sk-chat", "DUP/any=first"}));
  EXPECT_EQ(endpoints, (std::vector<std::string>{"OLLAMA_BASE_URL/chat=local", "LOCAL_URL/any=local",
                                                 "OPENAI_BASE_URL/any=sk-x"}));
  // Each addition is written whole.
  auto stored = readVaultFile();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->size(), 6u);

  // The check without writing finds exactly what the merge skipped.
  auto refused = unaddableSyncEntries(noMCPRegistry(), remote);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(bundleKey(*refused), bundleKey(out.Carried));
  // Merged again, nothing more is added.
  syncMerge again;
  ASSERT_TRUE(applySyncBundle(noMCPRegistry(), remote, again));
  EXPECT_EQ(again.Counts, (SyncResult{0, 0, 0, false, 5}));
  EXPECT_NE(testsupport::ReadAll(base::JoinPath(home.path(), "vault.json")), vaultBefore);
}

TEST(SyncVault, UnreadableVaultEndsTheMergeWithNothingChanged) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "vault.json"), "{\"entries\": [", 0600));
  auto before = testsupport::Snapshot(home.path());
  SyncBundle remote;
  remote.Keys = {{"K", "", "any", "", "", "v"}};
  syncMerge out;
  auto st = applySyncBundle(noMCPRegistry(), remote, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: parse vault: ")) << st.error().message();
  EXPECT_EQ(out.Counts, SyncResult{});
  EXPECT_EQ(testsupport::Snapshot(home.path()), before);
}

// Two machines, each with its own home folder, vault and vault key,
// against the local store.
class SyncDevicesTest : public testsupport::StoreTest {
 protected:
  struct Device {
    testsupport::TempDir dir{"sync-device-"};
    std::unique_ptr<testsupport::ScopedEnv> use() const {
      auto env = std::make_unique<testsupport::ScopedEnv>();
      env->Set("QEL_HOME", dir.path());
      return env;
    }
  };
  std::vector<std::string> vaultLabels(const Device& d) {
    auto env = d.use();
    auto list = VaultList();
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.Kind + ":" + e.Label);
    std::sort(out.begin(), out.end());
    return out;
  }
  // "label auth_state" of the device's MCP servers, sorted.
  std::vector<std::string> mcpServers(const Device& d) {
    auto env = d.use();
    auto list = MCPServerList();
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.Label + " " + (e.AuthState.empty() ? "-" : e.AuthState));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SyncDevicesTest, KeysAndEndpointsFollowThePassphrase) {
  const std::string pass = "a passphrase of ours";
  Device a, b, c;
  {
    auto env = a.use();
    ASSERT_TRUE(VaultAdd("OPENAI_API_KEY", "openai", "sk-a", "laptop", "", ""));
    ASSERT_TRUE(VaultAddEndpoint("OLLAMA_BASE_URL", "local", "http://127.0.0.1:11434/v1", "", "", "qwen", "", "chat"));
    ASSERT_TRUE(MCPServerAdd("Tools", "http://127.0.0.1:9/mcp", "", "bearer", "", "mcp-token-a"));
    ASSERT_TRUE(MCPServerAdd("Docs", "https://docs.example/mcp", "", "", "", ""));
    // Connected on this machine: its tokens never travel.
    ASSERT_TRUE(updateMCPOAuth("Docs", [](storedMCPServer& r) {
      r.AuthState = "authorized";
      r.OAuthClientID = "client-a";
      r.OAuthAccess = base::Base64Encode("sealed access of a");
      r.OAuthAccessNonce = base::Base64Encode("nonce-nonce!");
    }));
    auto r = SyncEnable(bg, aliceSignIn(), pass, false);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Result.Uploaded);
    EXPECT_EQ(testsupport::ModeOf(base::JoinPath(a.dir.path(), "sync.json")), 0600u);
    std::string state = testsupport::ReadAll(base::JoinPath(a.dir.path(), "sync.json"));
    EXPECT_TRUE(base::HasSuffix(state, "}\n"));
    // Neither the passphrase nor a secret is readable on disk or on the store.
    EXPECT_EQ(state.find(pass), std::string::npos);
    std::string held = store().Admin("/_admin/sync").dump();
    for (const char* secret : {"sk-a", "mcp-token-a", "Tools", "client-a"})
      EXPECT_EQ(held.find(secret), std::string::npos) << secret;
  }
  {
    auto env = b.use();
    ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_b", "", "", ""));
    ASSERT_TRUE(MCPServerAdd("Local", "http://127.0.0.1:10", "", "header", "X-Key", "hdr-b"));
    auto r = SyncEnable(bg, aliceSignIn(), pass, false);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, (SyncResult{1, 1, 2, true, 0}));
    auto got = VaultResolve({"OPENAI_API_KEY"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("OPENAI_API_KEY"), "sk-a");
    // A's servers, the bearer token sealed again under B's vault key, the
    // connected one waiting to be connected here.
    EXPECT_EQ(mcpServers(b), (std::vector<std::string>{"Docs required", "Local -", "Tools -"}));
    auto tools = LocalConfigSource().LoadDecryptedByTenantLabel(bg, "local", "tools");
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(tools->Secret, "mcp-token-a");
    auto docs = findMCPServer("Docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->OAuthClientID + docs->OAuthAccess + docs->OAuthAccessNonce, "");
    EXPECT_EQ(testsupport::ReadAll(base::JoinPath(b.dir.path(), "mcp-servers.json")).find("mcp-token-a"),
              std::string::npos);
  }
  // A wrong passphrase on a third machine: nothing changes there or on
  // the store.
  {
    auto env = c.use();
    ASSERT_TRUE(VaultAdd("MISTRAL_KEY", "", "m-c", "", "", ""));
    ASSERT_TRUE(MCPServerAdd("Mine", "http://127.0.0.1:11", "", "bearer", "", "tok-c"));
    auto before = testsupport::Snapshot(c.dir.path());
    Json held = store().Admin("/_admin/sync");
    auto r = SyncEnable(bg, aliceSignIn(), "not our passphrase", false);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err.Is(ErrSyncPassphraseWrong));
    EXPECT_EQ(testsupport::Snapshot(c.dir.path()), before);
    EXPECT_EQ(store().Admin("/_admin/sync"), held);
  }
  // Each adds one more; after syncs on both (and once more on the first),
  // both hold all of them.
  {
    auto env = a.use();
    ASSERT_TRUE(VaultAdd("A_EXTRA", "", "x", "", "", ""));
    ASSERT_TRUE(MCPServerAdd("A_MCP", "http://127.0.0.1:12", "", "", "", ""));
    auto r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, (SyncResult{1, 0, 1, true, 0}));
  }
  {
    auto env = b.use();
    ASSERT_TRUE(VaultAddEndpoint("VLLM_BASE_URL", "vllm", "http://127.0.0.1:8000/v1", "VLLM_KEY", "", "", "", ""));
    ASSERT_TRUE(MCPServerAdd("B_MCP", "http://127.0.0.1:13", "", "", "", ""));
    ASSERT_FALSE(SyncNow(bg, aliceSignIn()).Err);
  }
  {
    auto env = a.use();
    auto r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, (SyncResult{0, 1, 1, false, 0}));
  }
  auto all = std::vector<std::string>{"endpoint:OLLAMA_BASE_URL", "endpoint:VLLM_BASE_URL", "key:A_EXTRA",
                                      "key:GROQ_API_KEY", "key:OPENAI_API_KEY"};
  EXPECT_EQ(vaultLabels(a), all);
  EXPECT_EQ(vaultLabels(b), all);
  // Each machine's own servers keep their state; the others' arrive as
  // they were registered there.
  EXPECT_EQ(mcpServers(a), (std::vector<std::string>{"A_MCP -", "B_MCP -", "Docs authorized", "Local -", "Tools -"}));
  EXPECT_EQ(mcpServers(b), (std::vector<std::string>{"A_MCP -", "B_MCP -", "Docs required", "Local -", "Tools -"}));
  {
    auto env = b.use();
    auto r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, SyncResult{});
  }
}

// A server registered elsewhere that this machine's registry refuses (a
// kind it does not know, from a hand-edited file) is skipped here and
// stays in every copy this machine uploads, unchanged.
TEST_F(SyncDevicesTest, RefusedServerTravelsOnUnchanged) {
  const std::string pass = "a passphrase of ours";
  Device a, b;
  const SyncMCPServer odd{"Odd", "http://127.0.0.1:9", "/v1/tools/call", "sso", "X-Sso", "odd-secret", true};
  auto copyHolds = [&](const char* when) {
    SCOPED_TRACE(when);
    SyncBundle got = synctest::storedCopy(alice(), pass);
    auto it = std::find_if(got.MCPServers.begin(), got.MCPServers.end(),
                           [](const SyncMCPServer& s) { return s.Label == "Odd"; });
    ASSERT_NE(it, got.MCPServers.end());
    EXPECT_EQ(base::Marshal(ToJson(*it)), base::Marshal(ToJson(odd)));
  };
  {
    auto env = a.use();
    ASSERT_TRUE(MCPServerAdd("Odd", "http://127.0.0.1:9", "", "header", "X-Sso", "odd-secret"));
    ASSERT_TRUE(updateMCPOAuth("Odd", [](storedMCPServer& r) {
      r.AuthKind = "SSO";
      r.AuthState = "required";
    }));
    ASSERT_FALSE(SyncEnable(bg, aliceSignIn(), pass, false).Err);
  }
  {
    auto env = b.use();
    ASSERT_TRUE(MCPServerAdd("Mine", "http://127.0.0.1:10", "", "", "", ""));
    auto r = SyncEnable(bg, aliceSignIn(), pass, false);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, (SyncResult{0, 0, 0, true, 1}));
    copyHolds("merged and uploaded");
    // An upload without a merge (the copy is this machine's own).
    ASSERT_TRUE(MCPServerAdd("More", "http://127.0.0.1:11", "", "", "", ""));
    r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Result.Uploaded);
    copyHolds("uploaded again");
  }
  EXPECT_EQ(mcpServers(b), (std::vector<std::string>{"Mine -", "More -"}));
  {
    auto env = a.use();
    auto r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result, (SyncResult{0, 0, 2, false, 0}));
  }
  EXPECT_EQ(mcpServers(a), (std::vector<std::string>{"Mine -", "More -", "Odd required"}));
}

// Entries of another machine's vault that this machine's adds refuse (from
// an older build or a hand-edited file: an address with a password in it,
// a value past the vault's size limit) are skipped here and stay in every
// copy this machine uploads, also in an upload that merges nothing.
TEST_F(SyncDevicesTest, RefusedVaultEntriesTravelOnUnchanged) {
  const std::string pass = "a passphrase of ours";
  const std::string big(64 * 1024 + 1, 'v');
  using qel::testing::Plain;
  const std::vector<Plain> odd = {
      {"endpoint", "USER_URL", "local", "any", "http://me:pw@127.0.0.1:8000/v1", "", "USER_KEY", "local"},
      {"", "BIG_KEY", "openai", "any", "", "", "", big},
      {"endpoint", "BIG_URL", "local", "chat", "http://127.0.0.1:8001/v1", "", "BIG_URL_KEY", big},
  };
  Device a, b;
  auto copyHolds = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(synctest::labels(synctest::storedCopy(alice(), pass)),
              (std::vector<std::string>{"e:BIG_URL", "e:USER_URL", "k:BIG_KEY", "k:MINE", "k:MORE"}));
  };
  {
    auto env = a.use();
    qel::testing::WriteVault(a.dir.path(), odd);
    ASSERT_FALSE(SyncEnable(bg, aliceSignIn(), pass, false).Err);
  }
  {
    auto env = b.use();
    ASSERT_TRUE(VaultAdd("MINE", "", "m", "", "", ""));
    ASSERT_TRUE(VaultAdd("MORE", "", "m", "", "", ""));
    auto r = SyncEnable(bg, aliceSignIn(), pass, false);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Result.Skipped, 3);
    copyHolds("merged and uploaded");
    // An upload without a merge (the copy is this machine's own).
    ASSERT_TRUE(VaultDelete("MORE"));
    ASSERT_TRUE(VaultAdd("MORE", "", "changed", "", "", ""));
    r = SyncNow(bg, aliceSignIn());
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Result.Uploaded);
    EXPECT_EQ(r.Result.Skipped, 0);
    copyHolds("uploaded again");
  }
  EXPECT_EQ(vaultLabels(b), (std::vector<std::string>{"key:MINE", "key:MORE"}));
}

// The saved passphrase is sealed with the vault key: without that key it
// cannot be read, no new key is made over it (nor over the entries), and
// the failure is not recorded.
TEST_F(SyncDevicesTest, RemovedVaultKey) {
  Device a, b;
  for (bool withEntries : {false, true}) {
    SCOPED_TRACE(withEntries);
    const Device& d = withEntries ? b : a;
    auto env = d.use();
    if (withEntries) {
      ASSERT_TRUE(VaultAdd("K", "", "v", "", "", ""));
    }
    ASSERT_FALSE(SyncEnable(bg, aliceSignIn(), "a passphrase of ours", false).Err);
    ASSERT_TRUE(base::RemoveAll(base::JoinPath(d.dir.path(), "vault.key")));
    std::string state = testsupport::ReadAll(base::JoinPath(d.dir.path(), "sync.json"));
    auto r = SyncNow(bg, aliceSignIn());
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(base::HasPrefix(r.Err.message(), "qel: vault key at ")) << r.Err.message();
    EXPECT_NE(r.Err.message().find("the sync passphrase in sync.json"), std::string::npos) << r.Err.message();
    EXPECT_EQ(r.Err.message().find("in vault.json") != std::string::npos, withEntries) << r.Err.message();
    EXPECT_FALSE(base::PathExists(base::JoinPath(d.dir.path(), "vault.key")));
    EXPECT_EQ(testsupport::ReadAll(base::JoinPath(d.dir.path(), "sync.json")), state);
  }
}

}  // namespace
}  // namespace qel
