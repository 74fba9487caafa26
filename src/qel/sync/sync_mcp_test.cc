#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "qel/mcp/registry.h"
#include "qel/mcp/registry_file.h"
#include "qel/sync/sync_mcp_internal.h"
#include "qel/vault/vault.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

std::string json(const SyncBundle& b) { return base::Marshal(ToJson(b)); }

std::string registryFile(const testsupport::TempHome& home) { return base::JoinPath(home.path(), "mcp-servers.json"); }

std::vector<storedMCPServer> rows() {
  auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kRead);
  EXPECT_TRUE(lock.has_value());
  auto r = readMCPFile();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(std::vector<storedMCPServer>{});
}

// "label auth_state" of every row, in file order.
std::vector<std::string> states() {
  std::vector<std::string> out;
  for (const auto& r : rows()) out.push_back(r.Label + " " + (r.AuthState.empty() ? "-" : r.AuthState));
  return out;
}

std::vector<std::string> labelsOf(const std::vector<SyncMCPServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Label);
  return out;
}

// A connected server's row, as an OAuth connection leaves it.
void connect(std::string_view label, std::string_view state) {
  ASSERT_TRUE(updateMCPOAuth(label, [&](storedMCPServer& r) {
                r.AuthState = std::string(state);
                r.OAuthIssuer = "https://as.example";
                r.OAuthTokenURL = "https://as.example/token";
                r.OAuthScope = "tools";
                r.OAuthClientID = "client-1";
                r.OAuthAccess = base::Base64Encode("sealed access");
                r.OAuthAccessNonce = base::Base64Encode("nonce-nonce!");
                r.OAuthExpiresAt = "2030-01-01T00:00:00+01:00";
                r.OAuthLastError = "an old failure";
              }).has_value());
}

// The bundle carries each server as stored, with its secret opened and
// only whether it had an OAuth state: never its tokens, endpoints or
// client, nor the transport.
TEST(SyncMCP, BuildsFromTheRegistryInFileOrder) {
  testsupport::TempHome home;
  auto none = buildSyncBundle(mcpSyncRegistry());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(json(*none), R"({"version":1})");
  EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "vault.key")));

  ASSERT_TRUE(MCPServerAdd("Tools", "http://127.0.0.1:9/mcp/", "", "Bearer", "", " tok "));
  ASSERT_TRUE(MCPServerAdd("Docs", "https://docs.example", "/rpc", "header", "X-Key", "hdr-secret"));
  ASSERT_TRUE(MCPServerAdd("Plain", "http://127.0.0.1:10", "", "", "", ""));
  ASSERT_TRUE(MCPServerAdd("Failed", "http://127.0.0.1:11", "", "", "", ""));
  connect("Docs", "authorized");
  connect("Failed", "discovery_failed");
  // A row written by another program: no call path or kind, a transport.
  {
    auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kChange);
    ASSERT_TRUE(lock);
    auto r = readMCPFile();
    ASSERT_TRUE(r);
    storedMCPServer old;
    old.Label = "Old";
    old.BaseURL = "http://127.0.0.1:12";
    old.Transport = "sse";
    r->push_back(old);
    ASSERT_TRUE(writeMCPFile(*r));
  }

  auto b = buildSyncBundle(mcpSyncRegistry());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(json(*b),
            R"({"version":1,"mcp_servers":[)"
            R"({"label":"Tools","base_url":"http://127.0.0.1:9/mcp","call_path":"/v1/tools/call",)"
            R"("auth_kind":"bearer","secret":" tok "},)"
            R"({"label":"Docs","base_url":"https://docs.example","call_path":"/rpc","auth_kind":"header",)"
            R"("auth_header_name":"X-Key","secret":"hdr-secret","oauth":true},)"
            R"({"label":"Plain","base_url":"http://127.0.0.1:10","call_path":"/v1/tools/call","auth_kind":"none"},)"
            R"({"label":"Failed","base_url":"http://127.0.0.1:11","call_path":"/v1/tools/call",)"
            R"("auth_kind":"none","oauth":true},)"
            R"({"label":"Old","base_url":"http://127.0.0.1:12","call_path":"/v1/tools/call","auth_kind":"none"}]})");
}

// A secret that does not open fails every build, with the registry's
// message (which names the server, never the secret).
TEST(SyncMCP, BuildFailsOnASecretThatDoesNotOpen) {
  struct Case {
    std::string what;
    std::function<void(const std::string& home)> spoil;
    std::string wantPrefix;
  } cases[] = {
      {"other vault key",
       [](const std::string& home) {
         ASSERT_TRUE(
             base::WriteFile(base::JoinPath(home, "vault.key"), base::Base64Encode(std::string(32, 'z')), 0600));
       },
       "qel: decrypt mcp server \"Tools\": "},
      {"vault key removed",
       [](const std::string& home) { ASSERT_TRUE(base::RemoveAll(base::JoinPath(home, "vault.key"))); },
       // No new key is made while the server's secret needs the old one.
       "qel: vault key at "},
      {"ciphertext damaged",
       [](const std::string&) {
         ASSERT_TRUE(updateMCPOAuth("Tools", [](storedMCPServer& r) { r.Ciphertext = "not base64!"; }));
       },
       "qel: mcp server \"Tools\" secret is corrupt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome home;
    ASSERT_TRUE(MCPServerAdd("Tools", "http://127.0.0.1:9", "", "bearer", "", "tok-secret"));
    c.spoil(home.path());
    auto b = buildSyncBundle(mcpSyncRegistry());
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::HasPrefix(b.error().message(), c.wantPrefix)) << b.error().message();
    EXPECT_EQ(b.error().message().find("tok-secret"), std::string::npos);
  }
}

// The merge of remote servers through the registry's add: a label present
// in any letter case wins, the first of two remote servers with one label
// is the one added, an OAuth server arrives needing a connection, and a
// server the add refuses is skipped and carried on.
TEST(SyncMCP, MergeTable) {
  testsupport::TempHome home;
  ASSERT_TRUE(MCPServerAdd("Tools", "http://127.0.0.1:9/mcp", "", "none", "", ""));

  SyncBundle remote;
  remote.MCPServers = {
      {"tools", "http://127.0.0.1:99", "", "bearer", "", "other", false},         // label case: present
      {" Tools ", "http://127.0.0.1:97", "", "none", "", "", false},              // taken once trimmed: skipped
      {"Docs", "http://127.0.0.1:10", "", "header", "X-Key", " s3cret ", false},  // added, no auth state
      {"Calendar", "https://cal.example/", "/rpc", "bearer", "", "tok", true},    // added, "required"
      {"CALENDAR", "http://127.0.0.1:98", "", "none", "", "", false},             // second of one label
      {"Ftp", "ftp://127.0.0.1/x", "", "none", "", "", false},                    // refused: scheme
      {"NoToken", "http://127.0.0.1:11", "", "bearer", "", " ", true},            // refused: no token
      {"Sso", "http://127.0.0.1:12", "", "sso", "", "", false},                   // refused: kind
      {"Creds", "http://u:p@127.0.0.1:13", "", "none", "", "", false},            // refused: user info
      {"Later", "ftp://127.0.0.1/y", "", "none", "", "", false},                  // refused, but then
      {"later", "http://127.0.0.1:14", "", "", "", "", false},                    // ...this one is added
  };
  syncMerge out;
  ASSERT_TRUE(applySyncBundle(mcpSyncRegistry(), remote, out));
  EXPECT_EQ(out.Counts, (SyncResult{0, 0, 3, false, 6}));
  // " Tools " and "Later" are not carried: their labels are registered
  // here, and the local server wins.
  EXPECT_EQ(labelsOf(out.Carried.MCPServers), (std::vector<std::string>{"Ftp", "NoToken", "Sso", "Creds"}));

  EXPECT_EQ(states(), (std::vector<std::string>{"Tools -", "Docs -", "Calendar required", "later -"}));
  auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  const storedMCPServer& cal = all[2];
  EXPECT_EQ(cal.BaseURL, "https://cal.example");
  EXPECT_EQ(cal.CallPath, "/rpc");
  // Nothing of a connection arrives.
  for (const auto& r : all) {
    EXPECT_EQ(r.OAuthIssuer + r.OAuthClientID + r.OAuthAccess + r.OAuthRefresh + r.OAuthExpiresAt, "") << r.Label;
  }
  // The secrets are sealed afresh with this machine's vault key, as typed.
  auto docs = openMCPSecret(all[1]);
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(*docs, " s3cret ");
  EXPECT_EQ(testsupport::ReadAll(registryFile(home)).find("s3cret"), std::string::npos);
  auto listed = MCPServerList();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_EQ(e.NeedsConnect(), e.Label == "Calendar") << e.Label;

  // The check without writing finds what the merge carried.
  auto refused = unaddableSyncEntries(mcpSyncRegistry(), remote);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(bundleKey(*refused), bundleKey(out.Carried));
  // Merged again, nothing is added and nothing is written.
  std::string before = testsupport::ReadAll(registryFile(home));
  syncMerge again;
  ASSERT_TRUE(applySyncBundle(mcpSyncRegistry(), remote, again));
  EXPECT_EQ(again.Counts, (SyncResult{0, 0, 0, false, 5}));
  EXPECT_EQ(bundleKey(again.Carried), bundleKey(out.Carried));
  EXPECT_EQ(testsupport::ReadAll(registryFile(home)), before);
}

// An OAuth server that went wrong on the sending machine, and one that
// was connected there, both arrive needing a connection here.
TEST(SyncMCP, EveryOAuthStateArrivesAsRequired) {
  SyncBundle sent;
  {
    testsupport::TempHome a;
    for (std::string state : {"authorized", "discovery_failed", "required"}) {
      ASSERT_TRUE(MCPServerAdd(state, "http://127.0.0.1:9", "", "", "", ""));
      connect(state, state);
    }
    auto b = buildSyncBundle(mcpSyncRegistry());
    ASSERT_TRUE(b) << b.error().message();
    sent = *b;
  }
  testsupport::TempHome b;
  syncMerge out;
  ASSERT_TRUE(applySyncBundle(mcpSyncRegistry(), sent, out));
  EXPECT_EQ(out.Counts.MCP, 3);
  EXPECT_EQ(states(),
            (std::vector<std::string>{"authorized required", "discovery_failed required", "required required"}));
}

TEST(SyncMCP, MarkNeedsConnect) {
  testsupport::TempHome home;
  // No registry: nothing is made.
  ASSERT_TRUE(markMCPNeedsConnect("Tools"));
  EXPECT_FALSE(base::PathExists(registryFile(home)));

  ASSERT_TRUE(MCPServerAdd("Tools", "http://127.0.0.1:9", "", "", "", ""));
  ASSERT_TRUE(MCPServerAdd("Files", "http://127.0.0.1:10", "", "", "", ""));
  connect("Files", "authorized");
  {
    // A second row of the label, as a hand-edited file may hold.
    auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kChange);
    ASSERT_TRUE(lock);
    auto r = readMCPFile();
    ASSERT_TRUE(r);
    r->push_back(r->back());
    r->back().Label = "files";
    r->back().AuthState = "authorized";
    ASSERT_TRUE(writeMCPFile(*r));
  }
  // The first row of the label in any case; nothing else in it changes.
  auto before = rows();
  ASSERT_TRUE(markMCPNeedsConnect("FILES"));
  auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(base::Marshal(ToJson(after[0])), base::Marshal(ToJson(before[0])));
  storedMCPServer want = before[1];
  want.AuthState = "required";
  EXPECT_EQ(base::Marshal(ToJson(after[1])), base::Marshal(ToJson(want)));
  EXPECT_EQ(base::Marshal(ToJson(after[2])), base::Marshal(ToJson(before[2])));

  // No row of the label: the file is not even replaced.
  std::string text = testsupport::ReadAll(registryFile(home));
  struct stat st0 {};
  ASSERT_EQ(::stat(registryFile(home).c_str(), &st0), 0);
  ASSERT_TRUE(markMCPNeedsConnect("Calendar"));
  struct stat st1 {};
  ASSERT_EQ(::stat(registryFile(home).c_str(), &st1), 0);
  EXPECT_EQ(st1.st_ino, st0.st_ino);
  EXPECT_EQ(testsupport::ReadAll(registryFile(home)), text);

  // A damaged registry: the read's error, unchanged.
  ASSERT_TRUE(base::WriteFile(registryFile(home), "{\"servers\": [", 0600));
  auto st = markMCPNeedsConnect("Tools");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: mcp-servers.json is damaged (")) << st.error().message();
  EXPECT_EQ(testsupport::ReadAll(registryFile(home)), "{\"servers\": [");
}

// A merge that fails part way leaves whole entries: the keys added before
// an unreadable registry stay, and the registry is as it was.
TEST(SyncMCP, UnreadableRegistryEndsTheMergeAfterTheVault) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  ASSERT_TRUE(base::WriteFile(registryFile(home), "[]", 0600));
  SyncBundle remote;
  remote.Keys = {{"K", "", "any", "", "", "v"}};
  remote.MCPServers = {{"Tools", "http://127.0.0.1:9", "", "", "", "", false}};
  syncMerge out;
  auto st = applySyncBundle(mcpSyncRegistry(), remote, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: mcp-servers.json is damaged (")) << st.error().message();
  EXPECT_EQ(out.Counts, (SyncResult{1, 0, 0, false, 0}));
  auto got = VaultResolve({"K"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("K"), "v");
  EXPECT_EQ(testsupport::ReadAll(registryFile(home)), "[]");
}

// An add that fails for a reason of this machine (here the vault key is
// corrupt, so nothing can be sealed) is skipped and carried; the servers
// around it are added whole.
TEST(SyncMCP, FailedAddIsSkippedAndCarried) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "vault.key"), "not a key\n", 0600));
  SyncBundle remote;
  remote.MCPServers = {{"Open", "http://127.0.0.1:9", "", "", "", "", false},
                       {"Sealed", "http://127.0.0.1:10", "", "bearer", "", "tok", false},
                       {"Open2", "http://127.0.0.1:11", "", "", "", "", true}};
  syncMerge out;
  ASSERT_TRUE(applySyncBundle(mcpSyncRegistry(), remote, out));
  EXPECT_EQ(out.Counts, (SyncResult{0, 0, 2, false, 1}));
  EXPECT_EQ(labelsOf(out.Carried.MCPServers), std::vector<std::string>{"Sealed"});
  EXPECT_EQ(states(), (std::vector<std::string>{"Open -", "Open2 required"}));
}

}  // namespace
}  // namespace qel
