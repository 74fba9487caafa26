/*
 * Checks the sealed format from the scrypt and AES-GCM primitives up to whole bundles. Published
 * vectors and pinned context bytes fix the low-level parts, then round trips confirm that sealing
 * stamps the version and draws fresh salts and nonces. Failure cases derive the real key and seal
 * chosen plaintexts themselves, which carries them past authentication into the decoding errors. A
 * Python peer, run as a child process, finally opens what this code seals and seals what it opens.
 * That last test needs /usr/bin/python3 with the cryptography package.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/sync/sync_internal.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

// Every machine that shares a copy must agree on these bytes; a change
// here makes every synced copy unreadable.
TEST(SyncSeal, ContextTextIsPinned) {
  EXPECT_EQ(kSyncContext.size(), 30u);
  // The length check alone would miss a changed character, so the bytes are compared as well.
  EXPECT_EQ(base::HexEncode(kSyncContext), "6f7276656c2d73746f72652063726564656e7469616c2073796e63207631");
  EXPECT_EQ(syncAAD("vault"), std::string("orvel-store credential sync v1vault"));
  // An empty name leaves the bare context, which shows that no separator is added.
  EXPECT_EQ(syncAAD(""), std::string(kSyncContext));
}

// RFC 7914, section 12 (the fourth vector needs 1 GiB and is left out).
TEST(SyncSeal, ScryptTestVectors) {
  // The first vector has an empty passphrase and salt, so it also covers the placeholder pointer
  // that bytesOf supplies for empty input.
  struct Case {
    std::string pass, salt;
    uint64_t n;
    uint32_t r, p;
    std::string hex;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d36"
       "28cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6"
       "d"
       "8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e"
       "40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    // The vectors are 64 bytes long with varying costs, so this calls syncScrypt directly;
    // deriveSyncKey fixes both the costs and a 32-byte length.
    auto key = syncScrypt(c.pass, c.salt, c.n, c.r, c.p, 64);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(base::HexEncode(*key), c.hex);
  }
  // The sync cost runs under the raised memory limit; four times it does not.
  auto key = deriveSyncKey("correct horse", std::string(16, 's'));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  // Memory grows with n: at 4 * 32768 and r = 8 the derivation wants about 128 MiB, four times the
  // 32 MiB of the normal cost.
  auto tooBig = syncScrypt("p", "s", 4 * kSyncScryptN, kSyncScryptR, kSyncScryptP, 32);
  ASSERT_FALSE(tooBig);
  // Only the prefix is compared, because the rest of the message is OpenSSL's own text.
  EXPECT_TRUE(base::HasPrefix(tooBig.error().message(), "scrypt: ")) << tooBig.error().message();
}

// Version is left for each test to set. The records are filled by position, so reordering their
// fields would silently move these values.
SyncBundle sampleBundle() {
  SyncBundle b;
  b.Keys = {{"OPENAI_API_KEY", "openai", "any", "", "work", "sk-proj-abc"},
            {"GROQ_API_KEY", "", "chat", "llama", "", "gsk_\xc3\xa9\x00z"}};
  b.Endpoints = {{"OLLAMA_BASE_URL", "local", "chat", "http://127.0.0.1:11434/v1", "qwen", "OLLAMA_KEY", "", "local"}};
  b.MCPServers = {{"Tools", "https://mcp.example.com", "/v1/tools/call", "bearer", "", "s3cret", true}};
  return b;
}

TEST(SyncSeal, SealsFreshlyAndOpens) {
  SyncBundle b = sampleBundle();
  b.Version = 7;  // sealing writes the format version
  auto one = sealSyncBundle("passphrase", "vault", b);
  auto two = sealSyncBundle("passphrase", "vault", b);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->Salt.size(), 16u);
  EXPECT_EQ(one->Nonce.size(), 12u);
  // Rebuilt with version 1 rather than reusing b, whose 7 must not reach the sealed text.
  SyncBundle written = sampleBundle();
  written.Version = 1;
  std::string plaintext = base::Marshal(ToJson(written));
  // Exactly the JSON plus the 16-byte tag: salt and nonce travel separately, and nothing else is
  // framed in.
  EXPECT_EQ(one->Ciphertext.size(), plaintext.size() + 16);
  // The same passphrase, name and bundle must still give different output, since the salt and
  // nonce are random on each call.
  EXPECT_NE(one->Salt, two->Salt);
  EXPECT_NE(one->Nonce, two->Nonce);
  EXPECT_NE(one->Ciphertext, two->Ciphertext);

  auto opened = openSyncBundle("passphrase", "vault", one->Salt, one->Nonce, one->Ciphertext);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Version, 1);
  // Comparing the JSON covers every serialised field at once, without an equality operator on the
  // records.
  EXPECT_EQ(base::Marshal(ToJson(*opened)), plaintext);
}

// Everything that must not open gives the one "wrong passphrase" error
// (a damaged copy cannot be told from a wrong passphrase), except the
// missing passphrase and plaintext that opens but is not a bundle.
TEST(SyncSeal, WhatDoesNotOpen) {
  auto sealed = sealSyncBundle("passphrase", "vault", sampleBundle());
  ASSERT_TRUE(sealed);
  const SealedSync& s = *sealed;
  std::string flipped = s.Ciphertext;
  // Byte 3 lies in the encrypted body, ahead of the tag, so this shows that a single changed
  // ciphertext bit fails authentication.
  flipped[3] ^= 1;
  // Deriving the key from the same salt lets the texts below be sealed so that openSyncBundle
  // reaches the same key. One nonce serves them all, which is acceptable only for throwaway test
  // data.
  auto key = deriveSyncKey("passphrase", s.Salt);
  ASSERT_TRUE(key);
  // Key and nonce are right here and only "v2" differs from "v1", so the associated data alone
  // must cause the refusal.
  auto otherContext = syncGCMSeal(*key, s.Nonce, R"({"version":1})", "orvel-store credential sync v2vault");
  auto notJSON = syncGCMSeal(*key, s.Nonce, "not json", syncAAD("vault"));
  // Valid JSON with a number where an array belongs: it gets through the parser and fails in
  // decodeJSON.
  auto wrongShape = syncGCMSeal(*key, s.Nonce, R"({"version":1,"keys":5})", syncAAD("vault"));
  ASSERT_TRUE(otherContext && notJSON && wrongShape);

  // wantPrefix also tells the loop which kind of error to expect. The row cut to 15 bytes falls
  // below the tag size and is refused before any decryption, while the row missing one byte shifts
  // the body and tag boundary and fails authentication.
  struct Case {
    std::string what, pass, name, salt, nonce, ct, wantPrefix;
  } cases[] = {
      {"wrong passphrase", "passphrasf", "vault", s.Salt, s.Nonce, s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"trimmed passphrase", "passphrase ", "vault", s.Salt, s.Nonce, s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"other record name", "passphrase", "vault2", s.Salt, s.Nonce, s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"other context text", "passphrase", "vault", s.Salt, s.Nonce, *otherContext, ErrSyncPassphraseWrong.message()},
      {"flipped bit", "passphrase", "vault", s.Salt, s.Nonce, flipped, ErrSyncPassphraseWrong.message()},
      {"cut tag", "passphrase", "vault", s.Salt, s.Nonce, s.Ciphertext.substr(0, s.Ciphertext.size() - 1),
       ErrSyncPassphraseWrong.message()},
      {"tag alone", "passphrase", "vault", s.Salt, s.Nonce, s.Ciphertext.substr(0, 15),
       ErrSyncPassphraseWrong.message()},
      {"other salt", "passphrase", "vault", std::string(16, 'x'), s.Nonce, s.Ciphertext,
       ErrSyncPassphraseWrong.message()},
      {"short nonce", "passphrase", "vault", s.Salt, s.Nonce.substr(1), s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"empty salt", "passphrase", "vault", "", s.Nonce, s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"empty nonce", "passphrase", "vault", s.Salt, "", s.Ciphertext, ErrSyncPassphraseWrong.message()},
      {"empty ciphertext", "passphrase", "vault", s.Salt, s.Nonce, "", ErrSyncPassphraseWrong.message()},
      {"no passphrase", "", "vault", s.Salt, s.Nonce, s.Ciphertext, "qel: a sync passphrase is required"},
      {"not JSON", "passphrase", "vault", s.Salt, s.Nonce, *notJSON, "qel: decode sync bundle: "},
      {"not a bundle", "passphrase", "vault", s.Salt, s.Nonce, *wrongShape,
       "qel: decode sync bundle: json: cannot read number into field SyncBundle.keys (an array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = openSyncBundle(c.pass, c.name, c.salt, c.nonce, c.ct);
    ASSERT_FALSE(r);
    // A prefix is enough because the "not JSON" row ends in parser detail that is not pinned here.
    EXPECT_TRUE(base::HasPrefix(r.error().message(), c.wantPrefix)) << r.error().message();
    // This works in both directions: the rows for a missing passphrase and for undecodable
    // plaintext must not be reported as a wrong passphrase.
    EXPECT_EQ(r.error().Is(ErrSyncPassphraseWrong), c.wantPrefix == ErrSyncPassphraseWrong.message());
  }
  EXPECT_EQ(sealSyncBundle("", "vault", sampleBundle()).error().message(), "qel: a sync passphrase is required");
}

// Opened plaintext holds every secret in the clear: a copy that opens but
// does not parse fails without quoting any of it, since the failure is
// kept in sync.json and shown on the Settings page.
TEST(SyncSeal, UnreadablePlaintextIsNotQuoted) {
  // The empty bundle is sealed only to obtain a valid salt and nonce; its ciphertext is never
  // opened.
  auto sealed = sealSyncBundle("passphrase", "vault", SyncBundle{});
  ASSERT_TRUE(sealed);
  auto key = deriveSyncKey("passphrase", sealed->Salt);
  ASSERT_TRUE(key);
  // The first three texts break in the parser: one ends inside a string, one has a stray word
  // after an array, and one is a bare word. The other two parse and then fail on a field's type.
  for (std::string plaintext : {
           R"({"version":1,"mcp_servers":[{"label":"M","base_url":"http://m","secret":"tok-SECRET)",
           R"({"version":1,"keys":[{"label":"K","value":"sk-SECRET"}] tok-SECRET})",
           "tok-SECRET",
           // A copy that parses but holds a value of the wrong type: the
           // field is named, the value is not.
           R"({"version":1,"keys":[{"label":"K","value":12345678}]})",
           R"({"version":1,"endpoints":[{"label":"E","endpoint":"http://e","api_key":9876543.5}]})",
       }) {
    SCOPED_TRACE(plaintext);
    auto ct = syncGCMSeal(*key, sealed->Nonce, plaintext, syncAAD("vault"));
    ASSERT_TRUE(ct);
    auto r = openSyncBundle("passphrase", "vault", sealed->Salt, sealed->Nonce, *ct);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "qel: decode sync bundle: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("12345678"), std::string::npos) << r.error().message();
    // The fraction is left out of the search, so the value is caught whether it is printed as
    // 9876543.5 or cut to 9876543.
    EXPECT_EQ(r.error().message().find("9876543"), std::string::npos) << r.error().message();
  }
  auto ct =
      syncGCMSeal(*key, sealed->Nonce, R"({"version":1,"keys":[{"label":"K","value":12345678}]})", syncAAD("vault"));
  ASSERT_TRUE(ct);
  auto r = openSyncBundle("passphrase", "vault", sealed->Salt, sealed->Nonce, *ct);
  ASSERT_FALSE(r);
  // The full text is pinned to show what may be said: the record, the field and both types, but
  // not the number.
  EXPECT_EQ(r.error().message(),
            "qel: decode sync bundle: json: cannot read number into field SyncKey.value (a string)");
}

// Python as the other machine: the standard library's scrypt and
// python3-cryptography's AES-GCM, with the context text written out here,
// not taken from the code under test.
constexpr const char* kPeerPy = R"PY(
import base64, hashlib, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
CONTEXT = b"orvel-store credential sync v1"
req = json.load(sys.stdin)
pw = req["passphrase"].encode("utf-8")
aad = CONTEXT + req["name"].encode("utf-8")
def key(salt):
    return hashlib.scrypt(pw, salt=salt, n=32768, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
if req["op"] == "open":
    salt, nonce, ct = (base64.b64decode(req[k]) for k in ("salt", "nonce", "ciphertext"))
    sys.stdout.write(AESGCM(key(salt)).decrypt(nonce, ct, aad).decode("utf-8"))
else:
    salt, nonce = os.urandom(16), os.urandom(12)
    ct = AESGCM(key(salt)).encrypt(nonce, req["plaintext"].encode("utf-8"), aad)
    json.dump({k: base64.b64encode(v).decode() for k, v in
               (("salt", salt), ("nonce", nonce), ("ciphertext", ct))}, sys.stdout)
)PY";

// Sends the request as JSON on the child's stdin and returns its stdout. The script file only has
// to be readable, since the interpreter is started with its path, and dir keeps it in place until
// the child has been waited for.
std::string runPeer(const base::Json& req) {
  testsupport::TempDir dir;
  std::string script = dir.file("peer.py");
  EXPECT_TRUE(base::WriteFile(script, kPeerPy, 0600));
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {script};
  spec.env = platform::CurrentEnviron();
  spec.stdin_data = req.dump();
  auto p = platform::Process::Start(std::move(spec));
  EXPECT_TRUE(p) << p.error().message();
  // gtest's ASSERT macros return void and cannot be used in this function, so a failed start is
  // recorded above and ends here with an empty string.
  if (!p) return "";
  std::string err;
  // Both pipes are drained at once. Reading stdout alone could hang if the child filled the stderr
  // pipe and blocked before closing stdout.
  std::thread t([&] { err = testsupport::ReadStream((*p)->stderr_fd()); });
  std::string out = testsupport::ReadStream((*p)->stdout_fd());
  // The join must come before err is read below, as the thread writes to it.
  t.join();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st) << err;
  return out;
}

TEST(SyncSeal, OpensWithAnIndependentImplementationBothWays) {
  const std::string pass = "  pässwörd 🔑 ";  // as typed, spaces and all
  SyncBundle b = sampleBundle();
  auto sealed = sealSyncBundle(pass, "vault", b);
  ASSERT_TRUE(sealed);
  std::string plaintext = runPeer({{"op", "open"},
                                   {"passphrase", pass},
                                   {"name", "vault"},
                                   {"salt", base::Base64Encode(sealed->Salt)},
                                   {"nonce", base::Base64Encode(sealed->Nonce)},
                                   {"ciphertext", base::Base64Encode(sealed->Ciphertext)}});
  // Sealing stamped its own copy, so b needs the version set before the texts can match.
  b.Version = 1;
  // The decrypted text must match byte for byte, not merely parse to the same bundle.
  EXPECT_EQ(plaintext, base::Marshal(ToJson(b)));

  // The peer's bundle leaves out several fields and adds an unknown "extra"; both must be
  // tolerated when it is opened.
  const std::string theirs = R"({"version":1,"keys":[{"label":"K","value":"v","note":"from python","extra":true}],)"
                             R"("mcp_servers":[{"label":"M","base_url":"http://127.0.0.1:9","oauth":true}]})";
  // If the peer fails and prints nothing, the parse fails and the assertion below stops the test
  // before any field is read.
  auto reply = base::Parse(runPeer({{"op", "seal"}, {"passphrase", pass}, {"name", "vault"}, {"plaintext", theirs}}));
  ASSERT_TRUE(reply);
  auto bytes = [&](const char* k) { return base::Base64Decode((*reply)[k].get<std::string>()).value(); };
  auto opened = openSyncBundle(pass, "vault", bytes("salt"), bytes("nonce"), bytes("ciphertext"));
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->Keys.size(), 1u);
  EXPECT_EQ(opened->Keys[0].Note, "from python");
  ASSERT_EQ(opened->MCPServers.size(), 1u);
  EXPECT_TRUE(opened->MCPServers[0].OAuth);
  // Sealed for another name, it does not open under this one.
  auto other = openSyncBundle(pass, "vault2", bytes("salt"), bytes("nonce"), bytes("ciphertext"));
  EXPECT_TRUE(!other && other.error().Is(ErrSyncPassphraseWrong));
}

}  // namespace
}  // namespace qel
