/*
 * Runs the registry's add, list, delete, load and test call against a real mcp-servers.json in a
 * temporary home folder, then looks at the returned values, the error texts and the bytes on disk.
 * Rows get there in two ways: MCPServerAdd, which checks and seals, or writeMCPFile with
 * hand-built rows for contents that an add would refuse or normalise first. A test that needs a
 * known vault key writes it before anything is sealed. Further tests replace the clock and random
 * bytes, take permissions away, damage the file, or let two processes write at once.
 */
#include "qel/mcp/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapters/mcp/scripted_server_testing.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "mcpoauth/mcpoauth.h"
#include "mcpregistry/mcpregistry.h"
#include "qel/mcp/damaged_testing.h"
#include "qel/mcp/registry_internal.h"
#include "qel/vault/vault_testing.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qel {
namespace {

using qel::testing::At;
using testsupport::ModeOf;
using testsupport::ReadAll;

// Gives each test its own home folder. The folder itself need not exist at the start: a first add
// makes it, and a test that puts something there by hand makes it first.
class RegistryTest : public ::testing::Test {
 protected:
  std::string file() const { return base::JoinPath(home_.path(), "mcp-servers.json"); }
  // A failed listing is recorded but does not end the test; the caller then compares against an
  // empty vector.
  std::vector<std::string> labels() {
    auto list = MCPServerList();
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // success.
    EXPECT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.Label);
    return out;
  }
  // A row with just the three fields that are written even when empty. Kind, call path and state
  // stay blank, so the defaults have to come from the code that reads the row.
  storedMCPServer row(std::string label, std::string created) {
    storedMCPServer r;
    r.Label = std::move(label);
    r.BaseURL = "http://h";
    r.CreatedAt = At(created);
    return r;
  }
  testsupport::TempHome home_{"home"};
};

// The checks of an add run in a fixed order: each case breaks every rule
// from its own on, and gets the message of the first. Nothing is written.
TEST_F(RegistryTest, AddChecksInOrderAndWritesNothingOnFailure) {
  // This row supplies the label that the last case collides with, and the file content that must
  // survive. Its blank kind seals nothing, so no vault key is made yet.
  ASSERT_TRUE(MCPServerAdd("Files", "http://127.0.0.1:9", "", "", "", "").has_value());
  auto unsendableName = [](std::string quoted) {
    return "qel: header name " + quoted +
           " can't be sent over HTTP — use letters, digits and - (for example X-API-Key)";
  };
  const std::string unsendableSecret = "qel: the secret holds a control character and cannot be sent";
  std::string before = ReadAll(file());
  // Together the cases fix the order: label, URL, kind, secret present, header name present,
  // header name sendable, secret sendable, label new. For example, "header" with a blank name and
  // a blank secret reports the secret, and " fILES " with "a\nb" reports the control character,
  // since the file is consulted last.
  struct Case {
    std::string label, url, kind, header, secret, want;
  } cases[] = {
      {"  ", "ftp://x", "weird", "", "", "qel: a label is required"},
      {"x", "ftp://x", "weird", "", "", "qel: base URL scheme must be http or https, got \"ftp\""},
      {"x", "http://h", "  WEIRD ", "", "", "qel: unknown auth kind \"weird\" (use none, bearer, or header)"},
      {"x", "http://h", "bearer", "H", " \t", "qel: bearer auth requires a token"},
      {"x", "http://h", "header", "", " ", "qel: header auth requires a secret value"},
      {"x", "http://h", "Header", "  ", "s", "qel: header auth requires a header name"},
      {"x", "http://h", "header", "X Key", "a\nb", unsendableName("\"X Key\"")},
      {"x", "http://h", "header", "X-Key:", "s", unsendableName("\"X-Key:\"")},
      {"x", "http://h", "header", "X-Key\r\nX-Evil", "s", unsendableName("\"X-Key\\r\\nX-Evil\"")},
      {"x", "http://h", "header", "Schlüssel", "s", unsendableName("\"Schlüssel\"")},
      {"x", "http://h", "header", "X-Key", "s\r\nX-Evil: 1", unsendableSecret},
      {"x", "http://h", "bearer", "", "tok\r\nX-Evil: 1", unsendableSecret},
      {"x", "http://h", "bearer", "", "to\x01k", unsendableSecret},
      {"x", "http://h", "bearer", "", "to\tk", unsendableSecret},
      {"x", "http://h", "bearer", "", "tok\x7f", unsendableSecret},
      {" fILES ", "http://h", "bearer", "", "a\nb", unsendableSecret},
      {" fILES ", "http://h", "bearer", "", "t", "qel: an MCP server labeled \"fILES\" already exists"},
  };
  for (const auto& c : cases) {
    auto s = MCPServerAdd(c.label, c.url, "", c.kind, c.header, c.secret);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Equal bytes show that no refused add rewrote the file, not even with the same rows.
  EXPECT_EQ(ReadAll(file()), before);
  // The refused bearer and header adds must also stop before sealing, because sealing would have
  // created the key.
  EXPECT_FALSE(base::PathExists(base::JoinPath(home_.path(), "vault.key")));

  // White space around a secret is no part of what is sent; a name of
  // token characters other than letters and "-" is one HTTP carries.
  EXPECT_TRUE(MCPServerAdd("a", "http://h", "", "bearer", "", "  tok\n").has_value());
  // The tab is accepted here because it leads the secret; the one inside "to\tk" above is refused.
  EXPECT_TRUE(MCPServerAdd("b", "http://h", "", "header", "x_api.key~1", "\ts ").has_value());
}

// What a write killed before its rename left (sealed secrets of servers
// maybe deleted since) goes with the next change; a home that cannot be
// written still lists and loads its servers.
TEST_F(RegistryTest, CrashLeftoversAndAReadOnlyHome) {
  ASSERT_TRUE(MCPServerAdd("a", "http://127.0.0.1:9", "", "bearer", "", "tok-a").has_value());
  ASSERT_TRUE(MCPServerAdd("b", "http://127.0.0.1:9", "", "bearer", "", "tok-b").has_value());
  // The leftover is a copy of the two-row file, so it would still hold b's sealed secret after b
  // is deleted.
  const std::string left = base::JoinPath(home_.path(), ".mcp-servers.json.tmp-00aa11bb22cc");
  ASSERT_TRUE(base::WriteFile(left, ReadAll(file()), 0600));
  // Listing only reads, so it neither counts the leftover's rows nor removes it; the sweep belongs
  // to the next change.
  EXPECT_EQ(labels().size(), 2u);
  EXPECT_TRUE(base::PathExists(left));
  ASSERT_TRUE(MCPServerDelete("b").has_value());
  EXPECT_FALSE(base::PathExists(left));

  // Root passes over permission bits, so the modes set below would prove nothing unless the body
  // runs as an ordinary user.
  testsupport::RunUnprivileged([](const std::string& dir) {
    std::string home = base::JoinPath(dir, "home");
    testsupport::ScopedEnv env;
    env.Set("QEL_HOME", home);
    // Added while the folder is still writable, so that the registry, its lock file and the vault
    // key all exist before the modes are lowered.
    ASSERT_TRUE(MCPServerAdd("t", "http://127.0.0.1:9", "", "bearer", "", "tok").has_value());
    // The lock file becomes read-only too, so a reader has to take its lock without opening that
    // file for writing.
    for (const std::string& name : testsupport::Entries(home)) {
      ASSERT_EQ(::chmod(base::JoinPath(home, name).c_str(), 0400), 0) << name;
    }
    // 0500 still lets files be found and opened, but no file can be created, renamed or removed in
    // the folder.
    ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
    auto list = MCPServerList();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(list->size(), 1u);
    auto loaded = LocalConfigSource().LoadDecryptedByTenantLabel(base::Context::Background(), "local", "t");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->Secret, "tok");
    // Write permission is given back so that the temporary folder can be cleared away.
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  });
}

TEST(ValidateMCPBaseURL, Table) {
  struct Case {
    std::string url, want;  // "" accepted
  } cases[] = {
      {"http://127.0.0.1:8080", ""},
      {"  https://example.com/base//  ", ""},
      {"HTTP://10.1.2.3/x", ""},
      {"http://[::1]:9/", ""},
      {"http://localhost", ""},
      {"http://:8080", "qel: base URL must include a host"},
      {"http:///path", "qel: base URL must include a host"},
      {"http://[::1", "qel: invalid base URL: parse \"http://[::1\": missing ']' in host"},
      {"example.com", "qel: base URL scheme must be http or https, got \"\""},
      {"localhost:8080", "qel: base URL scheme must be http or https, got \"localhost\""},
      {"ftp://h/", "qel: base URL scheme must be http or https, got \"ftp\""},
      {"http://user:pw@h", "qel: base URL must not embed credentials"},
      {"http://@h", "qel: base URL must not embed credentials"},
      {"", "qel: base URL scheme must be http or https, got \"\""},
  };
  for (const auto& c : cases) {
    auto s = validateMCPBaseURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
    }
  }
}

// Secrets are sealed as typed, spaces included, under the vault key;
// Python's AES-GCM opens them, and the file never holds them in clear.
TEST_F(RegistryTest, SecretsAreSealedUntrimmedWithTheVaultKey) {
  // The key must be in place before the first add, so that the add seals with it and the same
  // bytes can be handed to Python.
  qel::testing::WriteTestKey(home_.path());
  ASSERT_TRUE(MCPServerAdd("b", "http://h", "", "bearer", "ignored", "  tok en \n").has_value());
  ASSERT_TRUE(MCPServerAdd("h", "http://h", "", "header", " X-Api-Key ", "hdr-secret").has_value());
  // For kind "none" both the header name and the secret are dropped; the Python output below lists
  // the row's keys to show that neither was stored.
  ASSERT_TRUE(MCPServerAdd("n", "http://h", "", "none", "X", "dropped").has_value());
  std::string text = ReadAll(file());
  EXPECT_EQ(text.find("tok en"), std::string::npos);
  EXPECT_EQ(text.find("hdr-secret"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  // The key and the path go in on standard input and are split at white space, so the path must
  // hold none. The decryption passes None as associated data: a sealed value depends on the key
  // and its nonce, not on the row it sits in.
  std::string out =
      qel::testing::Python(R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, path = sys.stdin.read().split()
gcm = AESGCM(base64.b64decode(key))
for s in json.load(open(path))["servers"]:
    if "ciphertext" in s:
        print(repr(gcm.decrypt(base64.b64decode(s["nonce"]), base64.b64decode(s["ciphertext"]), None).decode()))
    else:
        print(s["label"], sorted(s))
)PY",
                           base::Base64Encode(qel::testing::KeyBytes(qel::testing::TestKey())) + " " + file());
  EXPECT_EQ(out,
            "'  tok en \\n'\n'hdr-secret'\n"
            "n ['auth_kind', 'base_url', 'call_path', 'created_at', 'label']\n");

  LocalConfigSource src;
  // The label is looked up in any letter case, so "B" finds the row "b".
  auto b = src.LoadDecryptedByTenantLabel(base::Context::Background(), "local", "B");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->Secret, "  tok en \n");
  // The name "ignored" given to the bearer add was not kept; only kind "header" has one.
  EXPECT_EQ(b->AuthHeaderName, "");
  // The tenant does not choose the row: "t1" finds the same registry as "local" and is carried
  // into the result's TenantID.
  auto h = src.LoadDecryptedByTenantLabel(base::Context::Background(), "t1", "h");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Secret, "hdr-secret");
  EXPECT_EQ(h->AuthHeaderName, "X-Api-Key");
  EXPECT_EQ(h->TenantID, "t1");
}

// The file's bytes after adds and a delete with a fixed clock, nonces and
// key.
TEST_F(RegistryTest, FileBytesAreTheGolden) {
  qel::testing::WriteTestKey(home_.path());
  // There is one time for each of the four adds. Their fractions have one, no, nine and no digits,
  // so the golden file also fixes how created_at is written.
  qel::testing::FixedDeps fixed(
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:01Z", "2026-03-01T10:00:02.123456789Z", "2026-03-01T10:00:03Z"});
  mcpDeps d{fixed.deps.now, fixed.deps.random};
  ASSERT_TRUE(mcpServerAddWith(d, " files ", "  http://127.0.0.1:8931/// ", "", "", "", "").has_value());
  ASSERT_TRUE(mcpServerAddWith(d, "Search", "https://mcp.example.com/base/", "tools/call", "BEARER", "X", " sk <&> ")
                  .has_value());
  // Stands between rows that stay, so the delete below has to write back the rows on both sides of
  // it unchanged.
  ASSERT_TRUE(mcpServerAddWith(d, "gone", "http://h", "", "", "", "").has_value());
  ASSERT_TRUE(
      mcpServerAddWith(d, "wiki", "http://10.0.0.7:80", " /rpc ", "header", " X-Api-Key ", "k\xc3\xa9y").has_value());
  ASSERT_TRUE(MCPServerDelete("GONE").has_value());
  std::string got = ReadAll(file());
  // A change to the field order in visitStoredMCPServer, the indent, a default or the sealing
  // shows up here. The bytes got are printed on a mismatch so they can be compared with the golden
  // file.
  EXPECT_EQ(got, ReadAll(std::string(ORVEL_SOURCE_DIR) + "/src/qel/mcp/testdata/mcp-servers.json")) << got;
  EXPECT_EQ(ModeOf(file()), 0600u);
  EXPECT_EQ(ModeOf(home_.path()), 0700u);

  ASSERT_TRUE(MCPServerDelete("files").has_value());
  ASSERT_TRUE(MCPServerDelete(" search").has_value());
  ASSERT_TRUE(MCPServerDelete("Wiki").has_value());
  // Deleting the last server leaves a valid file with an empty list; the file is not removed.
  EXPECT_EQ(ReadAll(file()), "{\n  \"servers\": []\n}");
}

TEST_F(RegistryTest, ListIsNewestFirstAndStable) {
  storedMCPServer a = row("ten", "2026-01-01T10:00:00Z");
  storedMCPServer b = row("twelve", "2026-01-01T12:00:00Z");
  b.AuthState = "required";
  b.OAuthLastError = "token refused";
  storedMCPServer c = row("eleven", "2026-01-01T11:00:00Z");
  // An add would have normalised these values. Written raw, they show that listing trims,
  // lower-cases and fills defaults by itself.
  c.CallPath = "  ";
  c.AuthKind = " Bearer ";
  storedMCPServer d = row("eleven-too", "2026-01-01T11:00:00Z");
  d.AuthState = "authorized";
  ASSERT_TRUE(writeMCPFile({a, b, c, d}).has_value());
  // File order is ten, twelve, eleven, eleven-too. Sorting by time puts 12:00 first and 10:00
  // last, and the two rows at 11:00 keep their file order, which an unstable sort would not
  // promise.
  EXPECT_EQ(labels(), (std::vector<std::string>{"twelve", "eleven", "eleven-too", "ten"}));
  auto list = MCPServerList();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[1].CallPath, "/v1/tools/call");
  EXPECT_EQ((*list)[1].AuthKind, "bearer");
  EXPECT_EQ((*list)[3].AuthKind, "none");
  EXPECT_TRUE((*list)[0].NeedsConnect());
  EXPECT_FALSE((*list)[0].IsConnected());
  EXPECT_TRUE((*list)[2].IsConnected());
  // The empty auth_header_name is left out, while auth_note appears although no row stores it: it
  // is worked out from the state when the list is built.
  EXPECT_EQ(base::Marshal(ToJson((*list)[0])),
            "{\"label\":\"twelve\",\"base_url\":\"http://h\",\"call_path\":\"/v1/tools/call\",\"auth_kind\":\"none\","
            "\"created_at\":\"2026-01-01T12:00:00Z\",\"auth_state\":\"required\",\"auth_note\":\"" +
                mcpoauth::HumanizeState("required") + "\",\"oauth_last_error\":\"token refused\"}");
}

// Both answers can be false at once, as for "discovery_failed" or an empty state, so "not
// connected" must not be read as "needs connecting".
TEST(MCPServerEntry, StatesAreCaseSensitive) {
  struct Case {
    std::string state;
    bool connected, needs;
  } cases[] = {{"authorized", true, false}, {"Authorized", false, false},       {"required", false, true},
               {"REQUIRED", false, false},  {"discovery_failed", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    MCPServerEntry e;
    e.AuthState = c.state;
    // Going through a pointer to const makes this compile only while IsConnected is a const
    // method.
    const MCPServerEntry* p = &e;
    EXPECT_EQ(p->IsConnected(), c.connected) << c.state;
    EXPECT_EQ(e.NeedsConnect(), c.needs) << c.state;
  }
}

TEST_F(RegistryTest, DeleteMatchesAnyCaseAndKeepsTheRestInOrder) {
  // Written raw because an add refuses "ALPHA" beside "Alpha". The two matches are not adjacent,
  // so a delete that stopped at the first one would leave the fourth row behind.
  ASSERT_TRUE(writeMCPFile({row("one", "2026-01-01T00:00:00Z"), row("Alpha", "2026-01-01T00:00:01Z"),
                            row("two", "2026-01-01T00:00:02Z"), row("ALPHA", "2026-01-01T00:00:03Z"),
                            row("three", "2026-01-01T00:00:04Z")})
                  .has_value());
  ASSERT_TRUE(MCPServerDelete("  alpha ").has_value());
  auto rows = readMCPFile();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.Label);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // With no match left the delete is an error, not a silent success, and its message quotes the
  // label.
  auto again = MCPServerDelete("alpha");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "qel: no MCP server labeled \"alpha\"");
}

// A load fills the defaults, keeps the stored label's case in the id, and
// says why it failed.
TEST_F(RegistryTest, LoadDefaultsAndFailures) {
  qel::testing::WriteTestKey(home_.path());
  storedMCPServer plain = row("MixedCase", "2026-01-01T00:00:00Z");
  // Each of the three bad rows fails at a different step. This one has a nonce that decodes but a
  // ciphertext that is not Base64; badnonce has it the other way round.
  storedMCPServer broken = row("broken", "2026-01-01T00:00:00Z");
  broken.AuthKind = "bearer";
  broken.Ciphertext = "not base64!";
  broken.Nonce = "AAAAAAAAAAAAAAAA";
  storedMCPServer badnonce = broken;
  badnonce.Label = "badnonce";
  badnonce.Ciphertext = "AAAA";
  badnonce.Nonce = "%%";
  storedMCPServer wrong = broken;
  wrong.Label = "wrong";
  // Both values decode and have workable sizes for AES-GCM: a 12-byte nonce, and 20 bytes that
  // split into 4 of text and a 16-byte tag. What fails is therefore the tag check, not the
  // decoding.
  wrong.Ciphertext = base::Base64Encode(std::string(20, 'x'));
  wrong.Nonce = base::Base64Encode(std::string(12, 'n'));
  ASSERT_TRUE(writeMCPFile({plain, broken, badnonce, wrong}).has_value());

  LocalConfigSource src;
  auto s = src.LoadDecryptedByTenantLabel(base::Context::Background(), "local", "mixedcase");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The id is the tenant, a colon and the label as stored, so asking for "mixedcase" still gives
  // "local:MixedCase".
  EXPECT_EQ(s->ServerID, "local:MixedCase");
  EXPECT_EQ(s->Label, "MixedCase");
  EXPECT_EQ(s->Transport, "http");
  EXPECT_EQ(s->CallPath, "/v1/tools/call");
  EXPECT_EQ(s->AuthKind, "none");
  EXPECT_EQ(s->Status, "active");
  EXPECT_EQ(s->Secret, "");

  auto missing = src.LoadDecryptedByTenantLabel(base::Context::Background(), "local", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "qel: no MCP server labeled \"nope\"");
  EXPECT_TRUE(missing.error().Is(mcpregistry::ErrNoServer));

  struct Case {
    std::string label, prefix;
  } cases[] = {{"broken", "qel: mcp server \"broken\" secret is corrupt: "},
               {"badnonce", "qel: mcp server \"badnonce\" nonce is corrupt: "},
               {"wrong", "qel: decrypt mcp server \"wrong\": "}};
  for (const auto& c : cases) {
    auto got = src.LoadDecryptedByTenantLabel(base::Context::Background(), "local", c.label);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_TRUE(base::HasPrefix(got.error().message(), c.prefix)) << got.error().message();
    // A row that exists but cannot be opened must stay distinct from an unknown label, or the
    // caller would be told that the server is not registered.
    EXPECT_FALSE(got.error().Is(mcpregistry::ErrNoServer));
  }
}

// A damaged file stops every operation that needs it with one message
// that names the file and the way out, and is never overwritten.
TEST_F(RegistryTest, DamagedFileBlocksEverything) {
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  auto kinds = testing::damagedRegistries();
  // This one is valid JSON and an object, so it gets past the parser and fails only when "servers"
  // is decoded as a list.
  kinds.push_back({"servers not a list", "{\"servers\": {}}"});
  for (const auto& kind : kinds) {
    testing::makeDamaged(kind, file());
    // The lock file is left out because taking the lock may create it. Anything else that changes,
    // such as new registry bytes or a stray temporary file, counts as a failure.
    auto before = testsupport::Snapshot(home_.path(), {".mcp-servers.lock"});
    auto list = MCPServerList();
    ASSERT_FALSE(list.has_value()) << kind.kind;
    testing::expectDamagedText(list.error().message(), kind.kind);
    EXPECT_TRUE(list.error().Is(mcpregistry::ErrRegistryDamaged)) << kind.kind;
    auto add = MCPServerAdd("x", "http://h", "", "", "", "");
    ASSERT_FALSE(add.has_value()) << kind.kind;
    EXPECT_EQ(add.error().message(), list.error().message());
    auto del = MCPServerDelete("x");
    ASSERT_FALSE(del.has_value()) << kind.kind;
    // No row could be labeled "x" here, yet the answer is the damage: a file that cannot be read
    // says nothing about which servers exist.
    EXPECT_EQ(del.error().message(), list.error().message());
    auto load = LocalConfigSource().LoadDecryptedByTenantLabel(base::Context::Background(), "local", "Files");
    ASSERT_FALSE(load.has_value()) << kind.kind;
    EXPECT_TRUE(load.error().Is(mcpregistry::ErrRegistryDamaged)) << kind.kind;
    // Reporting ErrNoServer here would pass the damage off as a label nobody registered.
    EXPECT_FALSE(load.error().Is(mcpregistry::ErrNoServer)) << kind.kind;
    EXPECT_EQ(testsupport::Snapshot(home_.path(), {".mcp-servers.lock"}), before) << kind.kind;
  }
}

// The cause in the message is bounded: a folder in the file's place under
// a long home path is said within 200 bytes of cause, cut at a character.
TEST(RegistryDamage, TheCauseIsBounded) {
  testsupport::TempDir tmp;
  std::string home = tmp.path();
  // A step such as "/été-0-dossier" is 16 bytes, as each é takes two, and the two steps with a
  // two-digit number are 17. That makes 194 bytes, and "/mcp-servers.json" adds 17, so the path
  // passes 200 bytes whatever the temporary folder is called.
  for (int i = 0; i < 12; i++) home = base::JoinPath(home, "\u00e9t\u00e9-" + std::to_string(i) + "-dossier");
  testsupport::ScopedEnv env;
  env.Set("QEL_HOME", home);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home, "mcp-servers.json"), 0700).has_value());
  auto list = MCPServerList();
  ASSERT_FALSE(list.has_value());
  const std::string& text = list.error().message();
  testing::expectDamagedText(text, "long path");
  const std::string_view head = "qel: mcp-servers.json is damaged (", tail = "): fix it or remove it";
  std::string cause = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_TRUE(base::HasSuffix(cause, "\u2026")) << cause;
  // The limit of 200 counts the cause before the ellipsis, which adds three bytes of its own. A
  // cut inside a two-byte é would fail the UTF-8 check that follows.
  EXPECT_LE(cause.size(), 200u + std::string_view("\u2026").size()) << cause;
  EXPECT_TRUE(base::ValidUTF8(cause)) << cause;
}

// The file is replaced whole, never written in place: a link to the old
// file keeps the old bytes, the mode is set on every write and no
// temporary file is left.
TEST_F(RegistryTest, WritesReplaceTheFileAtomically) {
  ASSERT_TRUE(MCPServerAdd("a", "http://h", "", "", "", "").has_value());
  std::string before = ReadAll(file());
  std::string link = base::JoinPath(home_.root(), "old.json");
  // A hard link shares the file's content, so a write in place would change both names, while a
  // rename leaves the link on the old content. It is kept out of the folder whose entries are
  // listed below.
  ASSERT_EQ(::link(file().c_str(), link.c_str()), 0);
  // Loosened on purpose: the next write has to bring 0600 back instead of copying the old file's
  // mode.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(MCPServerAdd("b", "http://h", "", "", "", "").has_value());
  EXPECT_EQ(ReadAll(link), before);
  EXPECT_NE(ReadAll(file()), before);
  EXPECT_EQ(ModeOf(file()), 0600u);
  // No vault.key is listed, because neither server has a secret to seal.
  EXPECT_EQ(testsupport::Entries(home_.path()), (std::vector<std::string>{".mcp-servers.lock", "mcp-servers.json"}));
}

// Two processes of four threads each add servers at the same moment into a
// home folder that does not exist yet: no row is lost and every secret
// opens.
TEST_F(RegistryTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kProcs = 2, kThreads = 4, kEach = 10;
  // A pipe used as a starting gate: no byte is ever sent, and the children wait for its write end
  // to be closed everywhere.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end first; while it held one, its read would
    // never reach the end of the pipe. It leaves through _exit, so it never runs the rest of the
    // test or the parent's clean-up.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // End of file gives 0 and means go. Any other result is a broken gate, told apart from a
      // failed add by exit code 2.
      if (::read(go[0], &c, 1) != 0) ::_exit(2);
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; i++) {
            // Process, thread and index make each label unique, from "s0_0_0" to "s1_3_9". No add
            // can fail as a duplicate, so a missing row means one write overwrote another.
            std::string l = fmt::format("s{}_{}_{}", p, t, i);
            // A gtest failure recorded in the child would not reach the parent, so the result
            // travels in the exit code.
            if (!MCPServerAdd(l, "http://h", "", "bearer", "", "secret-" + l)) ok = false;
          }
        });
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // The parent has just closed the last write end, which releases both children together; waiting
  // any earlier would hang.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Read without mcpFileLock, which is fine only because both children have ended and nothing else
  // writes.
  auto rows = readMCPFile();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), static_cast<size_t>(kProcs * kThreads * kEach));
  for (const auto& r : *rows) {
    // There was no vault key at the start, so the processes also raced to make one. Had each
    // sealed with a key of its own, some of these secrets would not open.
    auto secret = openMCPSecret(r);
    ASSERT_TRUE(secret.has_value()) << r.Label << ": " << secret.error().message();
    EXPECT_EQ(*secret, "secret-" + r.Label);
  }
}

TEST_F(RegistryTest, TestCallChecksAndForwards) {
  adapters::mcp::testing::ScriptedServer srv;
  srv.On("/v1/tools/call", {200, R"({"success":true,"data":{"ok":1}})"});
  // The base URL ends in "/" and no call path is given, so the request has to arrive at the
  // default path scripted above.
  ASSERT_TRUE(MCPServerAdd("files", srv.URL("/"), "", "bearer", "", " tok ").has_value());
  auto ctx = base::Context::Background();
  struct Case {
    std::string label, toolset, tool, want;
  } cases[] = {{"  ", "fs", "read", "qel: name a registered MCP server"},
               {"files", " ", "read", "qel: toolset and tool name are required"},
               {"files", "fs", "", "qel: toolset and tool name are required"}};
  for (const auto& c : cases) {
    auto got = CallLocalMCPTool(ctx, c.label, c.toolset, c.tool, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The three refusals came before any request was sent.
  EXPECT_TRUE(srv.Requests().empty());

  // All three names are trimmed. The body below carries "FILES" as the caller typed it, not the
  // stored "files", and the absent parameters become an empty object.
  auto got = CallLocalMCPTool(ctx, " FILES ", " fs ", " read ", std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Success);
  EXPECT_EQ(got->Data, R"({"ok":1})");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The secret is stored as " tok " and trimmed only when the header is built.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].body, R"({"tenant_id":"local","server":"FILES","toolset":"fs","tool_name":"read","params":{}})");

  auto unknown = CallLocalMCPTool(ctx, "nope", "fs", "read", base::Json{{"a", 1}});
  // An unknown label comes back as an ordinary response with Success false, unlike the blank names
  // above, which are errors. A caller has to check both.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->Success);
  EXPECT_EQ(unknown->Error, "mcp server \"nope\" not found");
}

}  // namespace
}  // namespace qel
