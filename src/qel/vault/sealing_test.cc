#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"
#include "qel/vault/vault_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/killed_testing.h"

namespace qel {
namespace {

using testing::KeyBytes;
using testing::Python;
using testing::TestKey;
using testsupport::ModeOf;
using testsupport::ReadAll;

const std::vector<std::string> kPlaintexts = {
    "",
    "local",
    "gsk_0123456789abcdef",
    "cl\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x91",
    std::string("nul\0inside", 10),
    std::string(1000, 'x'),
};

// Python's own AES-GCM (the cryptography package), fed JSON lines.
constexpr const char* kPyOpen = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().splitlines()
gcm = AESGCM(base64.b64decode(lines[0]))
for line in lines[1:]:
    v = json.loads(line)
    nonce, ct = base64.b64decode(v["nonce"]), base64.b64decode(v["ct"])
    assert len(nonce) == 12, len(nonce)
    print(base64.b64encode(gcm.decrypt(nonce, ct, None)).decode())
)PY";

constexpr const char* kPySeal = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().splitlines()
gcm = AESGCM(base64.b64decode(lines[0]))
for line in lines[1:]:
    nonce = os.urandom(12)
    ct = gcm.encrypt(nonce, base64.b64decode(line), None)
    print(json.dumps({"nonce": base64.b64encode(nonce).decode(), "ct": base64.b64encode(ct).decode()}))
)PY";

TEST(Sealing, PythonOpensWhatWeSeal) {
  std::string input = base::Base64Encode(KeyBytes(TestKey())) + "\n";
  std::string want;
  for (const auto& p : kPlaintexts) {
    auto sealed = vaultSeal(p, TestKey());
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(sealed->nonce.size(), 12u);
    EXPECT_EQ(sealed->ciphertext.size(), p.size() + 16);
    input += base::Marshal(base::Json{{"nonce", base::Base64Encode(sealed->nonce)},
                                      {"ct", base::Base64Encode(sealed->ciphertext)}}) +
             "\n";
    want += base::Base64Encode(p) + "\n";
  }
  EXPECT_EQ(Python(kPyOpen, input), want);
}

// Values sealed by Python, as lines of {"nonce", "ct"}.
std::vector<sealedValue> pythonSealed(const vaultKey& key) {
  std::string input = base::Base64Encode(KeyBytes(key)) + "\n";
  for (const auto& p : kPlaintexts) input += base::Base64Encode(p) + "\n";
  std::string out = Python(kPySeal, input);
  std::vector<sealedValue> values;
  for (const auto& line : base::Split(out, "\n")) {
    if (line.empty()) continue;
    auto v = base::Parse(line);
    EXPECT_TRUE(v.has_value()) << out;
    if (!v) return {};
    auto nonce = base::Base64Decode((*v)["nonce"].template get<std::string>());
    auto ct = base::Base64Decode((*v)["ct"].template get<std::string>());
    values.push_back({ct.value_or(""), nonce.value_or("")});
  }
  EXPECT_EQ(values.size(), kPlaintexts.size()) << out;
  return values;
}

TEST(Sealing, WeOpenWhatPythonSealsAndRefuseEveryChangedByte) {
  auto values = pythonSealed(TestKey());
  ASSERT_EQ(values.size(), kPlaintexts.size());
  for (size_t i = 0; i < values.size(); i++) {
    auto opened = vaultOpen(values[i].ciphertext, values[i].nonce, TestKey());
    ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().message();
    EXPECT_EQ(*opened, kPlaintexts[i]);
  }

  // A changed byte anywhere (ciphertext, tag, nonce) or another key: the
  // cipher's authentication error, returned as it is.
  const sealedValue& v = values[2];
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  vaultKey other = TestKey();
  other[31] ^= 0x80;
  struct Case {
    std::string name, ciphertext, nonce;
    vaultKey key;
  } cases[] = {
      {"first ciphertext byte", flip(v.ciphertext, 0), v.nonce, TestKey()},
      {"last ciphertext byte", flip(v.ciphertext, kPlaintexts[2].size() - 1), v.nonce, TestKey()},
      {"first tag byte", flip(v.ciphertext, kPlaintexts[2].size()), v.nonce, TestKey()},
      {"last tag byte", flip(v.ciphertext, v.ciphertext.size() - 1), v.nonce, TestKey()},
      {"first nonce byte", v.ciphertext, flip(v.nonce, 0), TestKey()},
      {"last nonce byte", v.ciphertext, flip(v.nonce, 11), TestKey()},
      {"tag cut off", v.ciphertext.substr(0, v.ciphertext.size() - 1), v.nonce, TestKey()},
      {"shorter than a tag", v.ciphertext.substr(0, 15), v.nonce, TestKey()},
      {"empty", "", v.nonce, TestKey()},
      {"another key", v.ciphertext, v.nonce, other},
  };
  for (const auto& c : cases) {
    auto opened = vaultOpen(c.ciphertext, c.nonce, c.key);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(opened.error().Is(ErrMessageAuthFailed)) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened.error().message(), "message authentication failed") << c.name;
  }
}

TEST(Sealing, NonceAndKeySizes) {
  auto sealed = vaultSeal("x", TestKey());
  ASSERT_TRUE(sealed.has_value());
  for (size_t n : {0, 11, 13, 16}) {
    auto opened = vaultOpen(sealed->ciphertext, std::string(n, 'n'), TestKey());
    ASSERT_FALSE(opened.has_value()) << n;
    EXPECT_EQ(opened.error().message(), "qel: nonce length mismatch") << n;
  }
  for (size_t n : {0, 16, 31, 33}) {
    auto c = newGCM(std::string(n, 'k'));
    ASSERT_FALSE(c.has_value()) << n;
    EXPECT_EQ(c.error().message(), "qel: aes cipher: invalid key size " + std::to_string(n));
  }
  auto c = newGCM(KeyBytes(TestKey()));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->NonceSize(), 12u);
  EXPECT_EQ(c->Overhead(), 16u);
  // Every seal draws a fresh nonce.
  auto again = vaultSeal("x", TestKey());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->nonce, sealed->nonce);
  EXPECT_NE(again->ciphertext, sealed->ciphertext);
}

class VaultKeyTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_{"nested/home"};
  std::string keyPath() const { return base::JoinPath(home_.path(), "vault.key"); }
};

TEST_F(VaultKeyTest, FirstUseCreatesTheKeyFile) {
  auto key = loadVaultKey();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  std::string text = ReadAll(keyPath());
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');  // padded, no newline
  EXPECT_EQ(base::Base64Decode(text).value_or(""), KeyBytes(*key));
  EXPECT_EQ(ModeOf(keyPath()), 0600u);
  EXPECT_EQ(ModeOf(home_.path()), 0700u);
  // Only the key file: no temporary file or lock file is left.
  EXPECT_EQ(testsupport::Entries(home_.path()), std::vector<std::string>{"vault.key"});
  auto again = loadVaultKey();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *key);
}

TEST_F(VaultKeyTest, KeyFileShapes) {
  std::string good = base::Base64Encode(KeyBytes(TestKey()));
  std::string unpadded = base::Base64Encode(std::string(32, 'a'));
  unpadded.pop_back();
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"plain", good, true},
      {"trailing newline", good + "\n", true},
      {"blanks around", "  " + good + " \r\n", true},
      {"31 bytes", base::Base64Encode(std::string(31, 'a')), false},
      {"33 bytes", base::Base64Encode(std::string(33, 'a')), false},
      {"unpadded", unpadded, false},
      {"not base64", std::string(44, '*'), false},
      {"empty", "", false},
      {"url-safe alphabet", base::Base64URLEncode(std::string(32, '\xff')) + "=", false},
      {"huge", std::string(1 << 20, 'A'), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(keyPath(), c.text, 0600).has_value());
    auto key = loadVaultKey();
    if (c.ok) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message();
      EXPECT_EQ(*key, TestKey()) << c.name;
    } else {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error().message(), "qel: vault key at " + keyPath() + " is corrupt; remove it to reset the vault")
          << c.name;
    }
    // Never repaired or replaced.
    EXPECT_EQ(ReadAll(keyPath()), c.text) << c.name;
  }
}

// A vault.key that is not a regular file of this account (a folder, a
// link to a key of known bytes, another account's file, as one that could
// write the home folder would plant it) is never used: it is moved aside,
// and the rules of a missing key apply: a new key when nothing is sealed,
// the missing-key error when something is.
TEST_F(VaultKeyTest, AKeyFileNotOfThisAccountIsNeverUsed) {
  const std::string planted = base::Base64Encode(KeyBytes(TestKey()));
  testsupport::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"folder", [&] { ASSERT_TRUE(base::MkdirAll(keyPath(), 0700).has_value()); }},
      {"link",
       [&] {
         const std::string target = base::JoinPath(elsewhere.path(), "key");
         ASSERT_TRUE(base::WriteFile(target, planted, 0600).has_value());
         ASSERT_EQ(::symlink(target.c_str(), keyPath().c_str()), 0);
       }},
      {"another account's",
       [&] {
         ASSERT_TRUE(base::WriteFile(keyPath(), planted, 0600).has_value());
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(keyPath().c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another account's" && ::geteuid() != 0) continue;
    ASSERT_TRUE(base::RemoveAll(home_.path()).has_value());
    ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
    c.plant();
    auto key = loadVaultKey();
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_NE(*key, TestKey());
    struct stat st {};
    ASSERT_EQ(::lstat(keyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::vector<std::string> names = testsupport::Entries(home_.path());
    ASSERT_EQ(names.size(), 2u) << base::Join(names, " ");
    EXPECT_TRUE(names[1].starts_with("vault.key.refused-")) << names[1];
  }
  // With values sealed, the planted key opens nothing and no new key is
  // made over them.
  ASSERT_TRUE(base::RemoveAll(home_.path()).has_value());
  ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_abc", "", "", "").has_value());
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  const std::string target = base::JoinPath(elsewhere.path(), "sealed-key");
  ASSERT_TRUE(base::WriteFile(target, planted, 0600).has_value());
  ASSERT_EQ(::symlink(target.c_str(), keyPath().c_str()), 0);
  auto resolved = VaultResolve({"GROQ_API_KEY"});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().message().find("is missing, but the vault holds 1 sealed entry"), std::string::npos)
      << resolved.error().message();
  EXPECT_FALSE(base::PathExists(keyPath()));
}

// A missing key while sealed entries exist is an error: a new key could
// open none of them. Nothing is created and vault.json stays as it was.
TEST_F(VaultKeyTest, MissingKeyWithSealedEntriesIsAnError) {
  ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_abc", "", "", "").has_value());
  ASSERT_TRUE(VaultAdd("OTHER", "openai", "sk-1", "", "", "").has_value());
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  auto before = testsupport::Snapshot(home_.path());
  std::string want = "qel: vault key at " + keyPath() +
                     " is missing, but the vault holds 2 sealed entries that only that key opens; put the key "
                     "file back, or delete those entries to start a new vault";
  auto key = loadVaultKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), want);
  auto add = VaultAdd("NEW", "openai", "sk-2", "", "", "");
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().message(), want);
  auto resolved = VaultResolve({"GROQ_API_KEY"});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), want);
  EXPECT_EQ(testsupport::Snapshot(home_.path()), before);

  // Listing and deleting need no key; once nothing sealed is left a new
  // key is made.
  auto listed = VaultList();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(VaultDelete("GROQ_API_KEY").has_value());
  ASSERT_TRUE(VaultDelete("OTHER").has_value());
  EXPECT_FALSE(base::PathExists(keyPath()));
  ASSERT_TRUE(VaultAdd("NEW", "openai", "sk-2", "", "", "").has_value());
  EXPECT_TRUE(base::PathExists(keyPath()));
  auto got = VaultResolve({"NEW"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->at("NEW"), "sk-2");
}

// The values sealed with the key beside vault.json count as much as its
// entries: with any of them left, a lost key is not replaced (once
// something is sealed with a new key, putting the old one back no longer
// helps). mcp-servers.json that cannot be read may hold some.
TEST_F(VaultKeyTest, MissingKeyWithSealedValuesBesideTheVault) {
  const std::string row = R"("label": "srv", "base_url": "http://127.0.0.1:9", "created_at": "2026-01-01T00:00:00Z")";
  struct Case {
    std::string what, mcp, sync;  // file contents; empty: no file
    std::string where;            // what the message lists; empty: a new key is made
    bool mcpFolder = false;       // a folder stands where mcp-servers.json belongs
  };
  const Case cases[] = {
      {"an MCP secret", R"({"servers": [{)" + row + R"(, "nonce": "bm9uY2U=", "ciphertext": "Y3Q="}]})", "",
       "1 in mcp-servers.json"},
      {"OAuth tokens",
       R"({"servers": [{)" + row +
           R"(, "auth_state": "authorized", "oauth_access": "YQ==", "oauth_access_nonce": "bg==", "oauth_refresh": "cg==", "oauth_refresh_nonce": "bg=="}]})",
       "", "2 in mcp-servers.json"},
      {"the sync passphrase", "",
       R"({"enabled": true, "passphrase_ct": "cA==", "passphrase_nonce": "bg==", "version": 3})",
       "the sync passphrase in sync.json"},
      {"all of them", R"({"servers": [{)" + row + R"(, "nonce": "bm9uY2U=", "ciphertext": "Y3Q="}]})",
       R"({"enabled": true, "passphrase_ct": "cA==", "passphrase_nonce": "bg==", "version": 3})",
       "1 in mcp-servers.json, the sync passphrase in sync.json"},
      {"nothing sealed", R"({"servers": [{)" + row + R"(, "auth_state": "required"}]})",
       R"({"enabled": false, "version": 0})", ""},
      {"a damaged sync.json", "", "{not json", ""},
      {"a registry of another shape", "[]", "", ""},
      {"a damaged registry without sealed values", R"({"servers": [{"label": "a")", "", ""},
      {"a folder in the registry's place", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome home("h");
    ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
    if (!c.mcp.empty()) {
      ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "mcp-servers.json"), c.mcp, 0600).has_value());
    }
    if (c.mcpFolder) {
      ASSERT_TRUE(base::MkdirAll(base::JoinPath(home.path(), "mcp-servers.json"), 0700).has_value());
    }
    if (!c.sync.empty()) {
      ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "sync.json"), c.sync, 0600).has_value());
    }
    const std::string key = base::JoinPath(home.path(), "vault.key");
    auto before = testsupport::Snapshot(home.path());
    auto got = loadVaultKey();
    if (c.where.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(base::PathExists(key));
      continue;
    }
    const std::string want = "qel: vault key at " + key + " is missing, but values sealed with it remain (" + c.where +
                             ") that only that key opens; put the key file back, or remove them (delete those "
                             "entries and MCP servers, turn sync off) to start a new vault";
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    auto add = VaultAdd("NEW", "openai", "sk-2", "", "", "");
    ASSERT_FALSE(add.has_value());
    EXPECT_EQ(add.error().message(), want);
    auto after = testsupport::Snapshot(home.path());
    after.erase(".vault.lock");
    EXPECT_EQ(after, before);
  }

  // With vault entries too, all are counted.
  ASSERT_TRUE(VaultAdd("K", "openai", "sk-1", "", "", "").has_value());
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_.path(), "sync.json"),
                              R"({"enabled": true, "passphrase_ct": "cA==", "passphrase_nonce": "bg==", "version": 3})",
                              0600)
                  .has_value());
  auto both = loadVaultKey();
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().message().find("(1 in vault.json, the sync passphrase in sync.json)"), std::string::npos)
      << both.error().message();

  // A registry that does not parse but names sealed values is not taken
  // for an empty one.
  ASSERT_TRUE(VaultDelete("K").has_value());
  ASSERT_EQ(::unlink(base::JoinPath(home_.path(), "sync.json").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_.path(), "mcp-servers.json"),
                              R"({"servers": [{"label": "a", "ciphertext": "Y3)", 0600)
                  .has_value());
  auto damaged = loadVaultKey();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(),
            "qel: vault key at " + keyPath() + " is missing, and " + base::JoinPath(home_.path(), "mcp-servers.json") +
                " cannot be read to tell whether it holds values sealed with it; put the key file back, or repair "
                "that file");
  EXPECT_FALSE(base::PathExists(keyPath()));
}

TEST_F(VaultKeyTest, AnExclusiveCreateNeverReplaces) {
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  std::string path = base::JoinPath(home_.path(), "file");
  ASSERT_TRUE(base::CreateFileExclusive(path, "first", 0640).has_value());
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(ModeOf(path), 0640u);
  auto second = base::CreateFileExclusive(path, "second", 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrExist)) << second.error().message();
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(testsupport::Entries(home_.path()), std::vector<std::string>{"file"});
}

// Processes that make the key at the same moment, with no lock file to
// queue on, all end with the one key that the file holds.
TEST_F(VaultKeyTest, RacingProcessesShareOneKey) {
  constexpr int kProcs = 6;
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  int go[2], out[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // wait for the start: the pipe's close
      auto key = loadVaultKey();
      if (!key) ::_exit(1);
      std::string line = base::HexEncode(KeyBytes(*key)) + "\n";
      if (::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(out[1]);
  std::string lines = testsupport::ReadStream(out[0]);
  ::close(out[0]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto file = base::Base64Decode(ReadAll(keyPath()));
  ASSERT_TRUE(file.has_value());
  std::string want;
  for (int i = 0; i < kProcs; i++) want += base::HexEncode(*file) + "\n";
  EXPECT_EQ(lines, want);
  EXPECT_EQ(testsupport::Entries(home_.path()), std::vector<std::string>{"vault.key"});
}

// The temporary files of a key creation in `home`: each holds a vault key.
std::vector<std::string> keyLeftovers(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& name : testsupport::Entries(home))
    if (base::HasPrefix(name, ".vault.key.tmp-")) out.push_back(name);
  return out;
}

// A process killed while it makes the vault key, before its link or after
// it, leaves the temporary file: a copy of a key, of no use or of the very
// key the vault is sealed with, under a name no one looks at. A later use
// of the key removes it once it is surely dead, and the vault works on.
TEST(VaultKeyCrash, AKillWhileTheKeyIsMadeLeavesNoCopyOfIt) {
  if (std::getenv("ORVEL_VAULT_KEY_CHILD") != nullptr) {
    // The child: its first add makes the key; strace kills it on the way.
    (void)VaultAdd("CHILD_KEY", "openai", "child-secret", "", "", "");
    std::_Exit(3);
  }
  auto strace = platform::LookPath("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";

  struct killCase {
    const char* name;
    const char* calls;    // the system calls traced, the first of which kills
    bool keyFileWasMade;  // the kill came after the link
  };
  const killCase cases[] = {
      {"killed at the link", "link,linkat", false},
      {"killed at the removal after the link", "unlink,unlinkat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    auto copy = testsupport::RunThisTestKilledAt("VaultKeyCrash.AKillWhileTheKeyIsMadeLeavesNoCopyOfIt", c.calls,
                                                 {"ORVEL_VAULT_KEY_CHILD=1", "QEL_HOME=" + home.path()});
    ASSERT_TRUE(copy.failure.empty()) << copy.failure;
    if (testsupport::Entries(home.path()).empty()) GTEST_SKIP() << "strace could not trace the child here";
    // A child that ran to its end was never stopped: strace could not
    // inject here (this test itself traced, for one).
    if (!copy.killed && copy.exit_code == 3) GTEST_SKIP() << "strace could not stop the child here";

    const std::string keyFile = base::JoinPath(home.path(), "vault.key");
    auto left = keyLeftovers(home.path());
    ASSERT_EQ(left.size(), 1u) << "the child was not stopped while it made the key";
    ASSERT_EQ(base::PathExists(keyFile), c.keyFileWasMade);
    const std::string leftover = base::JoinPath(home.path(), left[0]);
    EXPECT_EQ(ReadAll(leftover).size(), 44u);
    EXPECT_EQ(ModeOf(leftover), 0600u);
    if (c.keyFileWasMade) {
      EXPECT_EQ(ReadAll(leftover), ReadAll(keyFile));
    }
    EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "vault.json")));

    // A use of the key at once: another process may still be making one.
    ASSERT_TRUE(VaultAdd("FIRST", "openai", "first-secret", "", "", ""));
    EXPECT_TRUE(base::PathExists(leftover));
    // Once it is surely dead, the next use of the key takes it away.
    timespec aged[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), aged, 0), 0);
    auto got = VaultResolve({"FIRST"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at("FIRST"), "first-secret");
    EXPECT_EQ(keyLeftovers(home.path()), std::vector<std::string>{});
    EXPECT_EQ(testsupport::Entries(home.path()), (std::vector<std::string>{".vault.lock", "vault.json", "vault.key"}));
  }
}

}  // namespace
}  // namespace qel
