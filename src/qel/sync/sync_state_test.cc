#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/sync/sync_internal.h"
#include "qel/sync/sync_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/killed_testing.h"

namespace qel {
namespace {

using synctest::FakeDevice;
using testsupport::ModeOf;

const SyncAccount kAccount{"http://127.0.0.1:9", "alice@example.com"};

// The whole written file: keys in order, two-space indentation, a line
// end, mode 0600 whatever the umask and the earlier mode, the home folder
// made 0700, no temporary file left behind.
TEST(SyncState, WrittenForm) {
  testsupport::TempHome home("deeper/home");
  testsupport::UmaskGuard umask(0);
  FakeDevice dev("a");
  syncDeps deps = dev.deps();
  dev.now = *base::ParseRFC3339("2026-12-15T20:13:00.123456789Z");
  SyncResult r{1, 2, 3, true, 4};
  ASSERT_TRUE(saveSyncEnabled(deps, kAccount, "my passphrase", 42, r));
  auto path = syncStatePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(ModeOf(base::DirName(*path)), 0700u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  auto st = readSyncState();
  ASSERT_TRUE(st);
  EXPECT_EQ(testsupport::ReadAll(*path), fmt::format("{{\n"
                                                     "  \"enabled\": true,\n"
                                                     "  \"account\": {{\n"
                                                     "    \"api_base_url\": \"http://127.0.0.1:9\",\n"
                                                     "    \"email\": \"alice@example.com\"\n"
                                                     "  }},\n"
                                                     "  \"passphrase_ct\": \"{}\",\n"
                                                     "  \"passphrase_nonce\": \"{}\",\n"
                                                     "  \"version\": 42,\n"
                                                     "  \"last_sync\": \"2026-12-15T20:13:01.123456789Z\",\n"
                                                     "  \"last_result\": {{\n"
                                                     "    \"keys\": 1,\n"
                                                     "    \"endpoints\": 2,\n"
                                                     "    \"mcp\": 3,\n"
                                                     "    \"uploaded\": true,\n"
                                                     "    \"skipped\": 4\n"
                                                     "  }}\n"
                                                     "}}\n",
                                                     st->PassphraseCT, st->PassphraseNonce));
  // The passphrase is sealed with the vault key.
  auto secret = loadSyncSecret(deps);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->Passphrase, "my passphrase");

  // A failure is kept, the rest stays; a success clears it.
  ASSERT_TRUE(base::WriteFile(*path, testsupport::ReadAll(*path), 0644));
  recordSyncError(base::Error::New("qel: the store is down"));
  EXPECT_EQ(ModeOf(*path), 0600u);
  auto failed = readSyncState();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->LastError, "the store is down");
  EXPECT_EQ(failed->Version, 42);
  EXPECT_EQ(failed->LastResult, r);
  ASSERT_TRUE(saveSyncResult(deps, 43, SyncResult{}));
  auto ok = readSyncState();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->LastError, "");
  EXPECT_EQ(ok->Version, 43);
  EXPECT_EQ(ok->PassphraseCT, st->PassphraseCT);
  EXPECT_EQ(base::FormatRFC3339Nano(ok->LastSync), "2026-12-15T20:13:02.123456789Z");
  EXPECT_EQ(testsupport::Entries(base::DirName(*path)), std::vector<std::string>{"sync.json"});

  SyncStatus status = LoadSyncStatus();
  EXPECT_TRUE(status.Enabled);
  EXPECT_EQ(status.LastVersion, 43);
  EXPECT_EQ(status.LastSync, ok->LastSync);
}

// "last_result" is written with lower-case keys ("skipped" and
// "differing" left out when empty), and read in both spellings: files of
// earlier versions wrote the keys with capitals.
TEST(SyncState, LastResultKeys) {
  testsupport::TempHome home("home");
  FakeDevice dev("a");
  syncDeps deps = dev.deps();
  auto path = syncStatePath();
  ASSERT_TRUE(path);

  ASSERT_TRUE(saveSyncEnabled(deps, kAccount, "my passphrase", 7, SyncResult{0, 1, 0, false, 0}));
  std::string text = testsupport::ReadAll(*path);
  EXPECT_NE(text.find("\"last_result\": {\n    \"keys\": 0,\n    \"endpoints\": 1,\n    \"mcp\": 0,\n"
                      "    \"uploaded\": false\n  }"),
            std::string::npos)
      << text;
  SyncResult differ{0, 0, 0, true, 0, {{"key", "GROQ_API_KEY"}}};
  ASSERT_TRUE(saveSyncResult(deps, 8, differ));
  text = testsupport::ReadAll(*path);
  EXPECT_NE(text.find("\"uploaded\": true,\n    \"differing\": [\n      {\n        \"kind\": \"key\",\n"
                      "        \"label\": \"GROQ_API_KEY\"\n      }\n    ]\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(LoadSyncStatus().Last, differ);

  struct Case {
    std::string what, lastResult;
    SyncResult want;
  };
  const Case cases[] = {
      {"this version's keys",
       R"({"keys": 1, "endpoints": 2, "mcp": 3, "uploaded": true, "skipped": 4, "differing": [{"kind": "endpoint", "label": "OPENAI_BASE_URL"}]})",
       {1, 2, 3, true, 4, {{"endpoint", "OPENAI_BASE_URL"}}}},
      {"an earlier version's keys",
       R"({"Keys": 1, "Endpoints": 2, "MCP": 3, "Uploaded": true, "Skipped": 4})",
       {1, 2, 3, true, 4}},
      {"both: the lower-case ones win",
       R"({"Keys": 9, "keys": 1, "Uploaded": false, "uploaded": true})",
       {1, 0, 0, true, 0}},
      {"skipped left out", R"({"keys": 0, "endpoints": 0, "mcp": 1, "uploaded": false})", {0, 0, 1, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::WriteFile(*path,
                                R"({"enabled": true, "passphrase_ct": "eA==", "passphrase_nonce": "eA==", "version": 3,
                                    "last_result": )" +
                                    c.lastResult + "}",
                                0600));
    auto st = readSyncState();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Enabled);
    EXPECT_EQ(st->LastResult, c.want);
    EXPECT_EQ(LoadSyncStatus().Last, c.want);
  }
  // Written back in this version's spelling.
  ASSERT_TRUE(
      base::WriteFile(*path, R"({"enabled": true, "version": 3, "last_result": {"Keys": 2, "Uploaded": true}})", 0600));
  ASSERT_TRUE(saveSyncResult(deps, 4, readSyncState()->LastResult));
  text = testsupport::ReadAll(*path);
  EXPECT_NE(text.find("\"keys\": 2,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Keys\""), std::string::npos) << text;
}

// What a state file holds that is not a sync state: sync is off, the
// status never fails, and it says the file is damaged.
TEST(SyncState, UnreadableStates) {
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> make;
    std::string wantError;  // "" for the empty state
    bool wantEnabled = false;
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"not JSON", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, "{\"enabled\": tr", 0600)); }, ""},
      {"null", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, "null", 0600)); }, ""},
      {"wrong type", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, R"({"enabled":"yes"})", 0600)); }, ""},
      {"bad time",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, R"({"enabled":true,"last_sync":"soon"})", 0600)); },
       ""},
      {"a folder", [](const std::string& p) { ASSERT_TRUE(base::MkdirAll(base::JoinPath(p, "x"), 0700)); },
       "qel: read sync state: "},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "qel: read sync state: "},
      {"too large",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, std::string(kSyncStateMaxBytes + 1, ' '), 0600)); },
       "qel: read sync state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome home;
    std::string path = base::JoinPath(home.path(), "sync.json");
    c.make(path);
    auto before = testsupport::Snapshot(home.path());
    auto st = readSyncState();
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(st->Enabled);
      EXPECT_EQ(st->Version, 0);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::HasPrefix(st.error().message(), c.wantError)) << st.error().message();
    }
    SyncStatus status = LoadSyncStatus();
    EXPECT_FALSE(status.Enabled);
    EXPECT_EQ(status.LastSync, base::SysTime{});
    // A file that is there but holds no state is said to be damaged, not
    // taken for sync turned off.
    EXPECT_EQ(status.Damaged.empty(), c.what == "missing") << status.Damaged;
    // Nothing to record a failure in.
    recordSyncError(base::Error::New("qel: boom"));
    EXPECT_EQ(testsupport::Snapshot(home.path()), before);
  }

  // Switched on without a saved passphrase: not on.
  testsupport::TempHome home;
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "sync.json"), R"({"enabled":true,"version":3})", 0600));
  SyncStatus status = LoadSyncStatus();
  EXPECT_FALSE(status.Enabled);
  EXPECT_EQ(status.LastVersion, 3);
  FakeDevice dev("a");
  auto secret = loadSyncSecret(dev.deps());
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().Is(ErrSyncNotOn));
}

// False positive of GCC 12 at -O3: it takes the inlined insert of a short
// literal before a long std::string for a copy of more than any object
// can hold, or for one onto itself, and reports it at the test's closing
// brace, so the pragma spans the whole test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(SyncState, ErrorTextIsCutOnACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 200; i++) accents += "\xc3\xa9";  // é
  struct Case {
    std::string text, want;
  } cases[] = {
      {"qel: " + std::string(400, 'x'), std::string(300, 'x')},
      {"no prefix", "no prefix"},
      {"qel: qel: twice", "qel: twice"},
      {"qel:missing space", "qel:missing space"},
      // 301 bytes of which the last character would be cut in half.
      {"qel: x" + accents, "x" + accents.substr(0, 298)},
      {"qel: " + accents, accents.substr(0, 300)},
      {"qel: ab\xf0\x9f\x94\x91" + std::string(297, 'y'), "ab\xf0\x9f\x94\x91" + std::string(294, 'y')},
      {"qel: " + std::string(298, 'z') + "\xf0\x9f\x94\x91", std::string(298, 'z')},
  };
  for (const auto& c : cases) {
    std::string got = syncErrorText(base::Error::New(c.text));
    EXPECT_EQ(got, c.want) << c.text.substr(0, 20);
    EXPECT_LE(got.size(), kSyncErrorMaxBytes);
    EXPECT_TRUE(base::ValidUTF8(got));
  }
}
#pragma GCC diagnostic pop

TEST(SyncState, ClearingTheState) {
  testsupport::TempHome home;
  std::string path = base::JoinPath(home.path(), "sync.json");
  EXPECT_TRUE(clearSyncState());  // nothing there
  ASSERT_TRUE(base::WriteFile(path, "{}", 0600));
  EXPECT_TRUE(clearSyncState());
  EXPECT_FALSE(base::PathExists(path));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(path, "inside"), 0700));
  auto st = clearSyncState();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: forget sync passphrase: remove " + path))
      << st.error().message();
}

// The files of the home folder that hold the sealed passphrase.
std::vector<std::string> holdingPassphrase(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& name : testsupport::Entries(home))
    if (testsupport::ReadAll(base::JoinPath(home, name)).find("passphrase_ct") != std::string::npos)
      out.push_back(name);
  return out;
}

// A process killed between writing the new state and renaming it over
// sync.json leaves the temporary file, the sealed passphrase in it. Turning
// sync off forgets it too, and a later write removes it once it is surely
// dead.
TEST(SyncState, AWriteKilledBeforeItsRenameLeavesNoPassphraseBehind) {
  if (std::getenv("ORVEL_SYNC_STATE_CHILD") != nullptr) {
    // The child: turns sync on; strace kills it at the rename.
    syncDeps deps;
    deps.loadVaultKey = []() -> base::Result<std::string> { return std::string(32, 'k'); };
    deps.vaultSeal = [](const std::string& key, std::string_view plaintext) -> base::Result<vaultSealed> {
      vaultSealed out{"", std::string(12, 'n')};
      ORVEL_ASSIGN_OR_RETURN(out.Ciphertext, syncGCMSeal(key, out.Nonce, plaintext, ""));
      return out;
    };
    deps.nowUTC = [] { return std::chrono::system_clock::now(); };
    (void)saveSyncEnabled(deps, kAccount, "my passphrase", 7, SyncResult{});
    std::_Exit(3);
  }
  auto strace = platform::LookPath("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  testsupport::TempHome home;

  // What the child left, or why it could not be made to leave it.
  auto killedWrite = [&]() -> std::string {
    auto copy = testsupport::RunThisTestKilledAt("SyncState.AWriteKilledBeforeItsRenameLeavesNoPassphraseBehind",
                                                 "rename,renameat,renameat2",
                                                 {"ORVEL_SYNC_STATE_CHILD=1", "QEL_HOME=" + home.path()});
    if (!copy.failure.empty()) return copy.failure;
    if (testsupport::Entries(home.path()).empty()) return std::string("strace could not trace the child here");
    EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "sync.json")));
    auto left = holdingPassphrase(home.path());
    EXPECT_EQ(left.size(), 1u);
    if (left.size() != 1 || !base::HasPrefix(left[0], ".sync.json.tmp-"))
      return std::string("the child was not stopped at its rename");
    return std::string();
  };

  // Turning sync off.
  if (std::string why = killedWrite(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(clearSyncState());
  EXPECT_EQ(holdingPassphrase(home.path()), std::vector<std::string>{});

  // A later write of the state: the leftover goes once a minute old.
  ASSERT_EQ(killedWrite(), "");
  const std::string leftover = base::JoinPath(home.path(), holdingPassphrase(home.path())[0]);
  FakeDevice dev("a");
  ASSERT_TRUE(saveSyncResult(dev.deps(), 1, SyncResult{}));
  EXPECT_TRUE(base::PathExists(leftover)) << "a write of another process may still be in progress";
  timespec aged[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), aged, 0), 0);
  ASSERT_TRUE(saveSyncResult(dev.deps(), 2, SyncResult{}));
  EXPECT_EQ(holdingPassphrase(home.path()), std::vector<std::string>{});
  EXPECT_EQ(testsupport::Entries(home.path()), std::vector<std::string>{"sync.json"});
}

}  // namespace
}  // namespace qel
