/*
 * Checks which variables a given vault yields, for one chosen source and for the whole run
 * environment. Each test fills a temporary home with entries, calls the routing functions and
 * compares the entire map or the exact error text. The two table tests write entries directly,
 * while EnvForPurpose registers endpoints through the public vault calls and so also covers
 * purpose normalisation and the fallback. The last two tests deal with secrets that fail to open
 * and with entries that have none.
 */
#include "qel/vault/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "qel/vault/endpoints_internal.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"
#include "qel/vault/vault_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using Env = std::map<std::string, std::string>;
using testing::Plain;
using testing::WriteVault;

// Creation times for the ranking cases. The month already differs, so kLate is later whatever its
// fraction of a second adds.
constexpr const char* kEarly = "2026-01-01T00:00:00Z";
constexpr const char* kLate = "2026-02-01T00:00:00.5Z";

// googletest builds a new fixture for each test, so no vault or key file carries over from one
// test to the next. The cases of one table do share the home, and each case writes its own entries
// before calling.
class EndpointsTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_{"home"};
};

// The purpose selection: one source for one purpose.
TEST_F(EndpointsTest, PurposeSelection) {
  // The fields run: kind, label, provider, purpose, endpoint, model, key variable, secret,
  // creation time. The empty kind makes this entry a cloud key, and its empty model leads to the
  // provider's default model.
  const Plain groq_chat{"", "GROQ_API_KEY", "groq", "chat", "", "", "", "gsk_k"};
  // Listed after groq_chat and only for "any", yet it must win for "chat", because endpoints are
  // ranked before keys are looked at.
  const Plain any_ep{"endpoint", "OPENAI_BASE_URL", "local", "any", "http://e/v1", "", "OPENAI_API_KEY", "local"};
  // `purpose` is passed on as it stands, so it must already be in normalised form. An empty `want`
  // means that nothing fits, which is a success and not an error. An entry with an empty purpose
  // counts as "any", as the case "cloud key for any" relies on.
  struct Case {
    std::string name;
    std::vector<Plain> entries;
    std::string purpose;
    Env want;
  } cases[] = {
      {"empty vault", {}, "chat", {}},
      {"an endpoint beats a key",
       {groq_chat, any_ep},
       "chat",
       {{"OPENAI_BASE_URL", "http://e/v1"}, {"OPENAI_API_KEY", "local"}}},
      {"exact purpose beats a newer any",
       {{"endpoint", "A", "local", "chat", "http://chat/v1", "cm", "AK", "c", kEarly},
        {"endpoint", "B", "local", "any", "http://any/v1", "am", "BK", "a", kLate}},
       "chat",
       {{"OPENAI_BASE_URL", "http://chat/v1"}, {"OPENAI_API_KEY", "c"}, {"ORVEL_MASTER_CHAT_MODEL", "cm"}}},
      {"any serves another purpose",
       {{"endpoint", "A", "local", "chat", "http://chat/v1", "cm", "AK", "c", kEarly},
        {"endpoint", "B", "local", "any", "http://any/v1", "am", "BK", "a", kLate}},
       "tts",
       {{"OPENAI_BASE_URL", "http://any/v1"}, {"OPENAI_API_KEY", "a"}, {"ORVEL_MASTER_TTS_MODEL", "am"}}},
      {"a later exact purpose replaces an older any",
       {{"endpoint", "B", "local", "any", "http://any/v1", "", "BK", "a", kLate},
        {"endpoint", "A", "local", "chat", "http://chat/v1", "", "AK", "c", kEarly}},
       "chat",
       {{"OPENAI_BASE_URL", "http://chat/v1"}, {"OPENAI_API_KEY", "c"}}},
      {"equal times keep the earlier entry",
       {{"endpoint", "A", "local", "any", "http://1/v1", "", "K", "1", kEarly},
        {"endpoint", "B", "local", "any", "http://2/v1", "", "K", "2", kEarly}},
       "chat",
       {{"OPENAI_BASE_URL", "http://1/v1"}, {"OPENAI_API_KEY", "1"}}},
      {"a strictly later time wins",
       {{"endpoint", "A", "local", "chat", "http://1/v1", "", "K", "1", kEarly},
        {"endpoint", "B", "local", "chat", "http://2/v1", "", "K", "2", kLate}},
       "chat",
       {{"OPENAI_BASE_URL", "http://2/v1"}, {"OPENAI_API_KEY", "2"}}},
      {"an older later entry does not",
       {{"endpoint", "A", "local", "any", "http://1/v1", "", "K", "1", kLate},
        {"endpoint", "B", "local", "", "http://2/v1", "", "K", "2", kEarly}},
       "image",
       {{"OPENAI_BASE_URL", "http://1/v1"}, {"OPENAI_API_KEY", "1"}}},
      {"cloud key with the provider's default model",
       {groq_chat},
       "chat",
       {{"OPENAI_BASE_URL", "https://api.groq.com/openai/v1"},
        {"OPENAI_API_KEY", "gsk_k"},
        {"ORVEL_MASTER_CHAT_MODEL", "llama-3.3-70b-versatile"}}},
      {"cloud key for any",
       {{"", "GROQ_API_KEY", "groq", "", "", "", "", "gsk_k"}},
       "any",
       {{"OPENAI_BASE_URL", "https://api.groq.com/openai/v1"},
        {"OPENAI_API_KEY", "gsk_k"},
        {"ORVEL_MASTER_MODEL", "llama-3.3-70b-versatile"}}},
      {"cloud key with its own model, trimmed",
       {{"", "K", "openai", "image", "", " gpt-image-1 ", "", "sk"}},
       "image",
       {{"OPENAI_BASE_URL", "https://api.openai.com/v1"},
        {"OPENAI_API_KEY", "sk"},
        {"ORVEL_MASTER_IMAGE_MODEL", "gpt-image-1"}}},
      {"a blank model is the default",
       {{"", "K", "openai", "embedding", "", "  ", "", "sk"}},
       "embedding",
       {{"OPENAI_BASE_URL", "https://api.openai.com/v1"},
        {"OPENAI_API_KEY", "sk"},
        {"ORVEL_MASTER_MODEL", "gpt-4o-mini"}}},
      {"keys without a base URL are never chosen",
       {{"", "K", "openai-compatible", "chat", "", "", "", "sk"}, {"", "K2", "nobody", "chat", "", "", "", "sk"}},
       "chat",
       {}},
      {"an endpoint for another purpose leaves the key",
       {{"endpoint", "S", "vllm", "stt", "http://stt/v1", "whisper", "SK", "t"},
        {"", "OPENAI_API_KEY", "openai", "chat", "", "", "", "sk"}},
       "chat",
       {{"OPENAI_BASE_URL", "https://api.openai.com/v1"},
        {"OPENAI_API_KEY", "sk"},
        {"ORVEL_MASTER_CHAT_MODEL", "gpt-4o-mini"}}},
      {"an stt endpoint for stt",
       {{"endpoint", "S", "vllm", "stt", "http://stt/v1", " whisper ", "SK", "t"}},
       "stt",
       {{"OPENAI_BASE_URL", "http://stt/v1"}, {"OPENAI_API_KEY", "t"}, {"ORVEL_MASTER_STT_MODEL", "whisper"}}},
      {"own variable names are not used here",
       {{"endpoint", "MY_URL", "vllm", "chat", "http://v/v1", "", "MY_KEY", "tok"}},
       "chat",
       {{"OPENAI_BASE_URL", "http://v/v1"}, {"OPENAI_API_KEY", "tok"}}},
      {"an endpoint without a secret",
       {{"endpoint", "U", "local", "any", "http://u/v1", "m", "K", ""}},
       "chat",
       {{"OPENAI_BASE_URL", "http://u/v1"}, {"ORVEL_MASTER_CHAT_MODEL", "m"}}},
      {"another kind is never chosen", {{"other", "X", "groq", "any", "http://x/v1", "", "K", "s"}}, "chat", {}},
  };
  for (const auto& c : cases) {
    WriteVault(home_.path(), c.entries);
    // With `single` set there is no fallback, so a case where nothing fits shows its empty map
    // instead of the run environment.
    auto env = vaultEndpointEnv(c.purpose, true);
    ASSERT_TRUE(env.has_value()) << c.name << ": " << env.error().message();
    // Comparing whole maps also catches a variable that should be absent, such as a model variable
    // for an endpoint without a model.
    EXPECT_EQ(*env, c.want) << c.name;
  }
}

// The run environment: every endpoint not reserved for a media purpose,
// under its own variable names.
TEST_F(EndpointsTest, RunEnvironment) {
  // Both entries use the label U and the key variable K, so only one of them can survive in the
  // run environment. The "any" entry is the newer one, which shows that the purpose decides here
  // and not the creation time.
  const Plain chat_u{"endpoint", "U", "local", "chat", "http://chat/v1", "", "K", "c", kEarly};
  const Plain any_u{"endpoint", "U", "local", "any", "http://any/v1", "", "K", "a", kLate};
  // There is no purpose field because VaultRunEnv always asks for "chat". An entry's model never
  // shows up in `want`: the "llama" below is dropped, since the run environment writes only base
  // URLs and secrets.
  struct Case {
    std::string name;
    std::vector<Plain> entries;
    Env want;
  } cases[] = {
      {"empty vault", {}, {}},
      {"chat wins over a later any", {chat_u, any_u}, {{"U", "http://chat/v1"}, {"K", "c"}}},
      {"chat wins over an earlier any", {any_u, chat_u}, {{"U", "http://chat/v1"}, {"K", "c"}}},
      {"of two any the later",
       {{"endpoint", "U", "local", "any", "http://1/v1", "", "K", "1"},
        {"endpoint", "U", "local", "", "http://2/v1", "", "K", "2"}},
       {{"U", "http://2/v1"}, {"K", "2"}}},
      {"media endpoints, keys and other kinds are left out",
       {{"endpoint", "S", "local", "stt", "http://s/v1", "", "SK", "s"},
        {"endpoint", "T", "local", "tts", "http://t/v1", "", "TK", "t"},
        {"endpoint", "I", "local", "image", "http://i/v1", "", "IK", "i"},
        {"endpoint", "M", "local", "embedding", "http://m/v1", "", "MK", "m"},
        {"", "OPENAI_API_KEY", "openai", "chat", "", "", "", "sk"},
        {"other", "X", "local", "any", "http://x/v1", "", "XK", "x"},
        {"endpoint", "OPENAI_BASE_URL", "local", "any", "http://local/v1", "llama", "OPENAI_API_KEY", "local"}},
       {{"OPENAI_BASE_URL", "http://local/v1"}, {"OPENAI_API_KEY", "local"}}},
      {"a media endpoint does not displace its label's any",
       {any_u, {"endpoint", "U", "local", "stt", "http://stt/v1", "", "K", "s"}},
       {{"U", "http://any/v1"}, {"K", "a"}}},
      {"own variable names",
       {{"endpoint", "MY_URL", "vllm", "chat", "http://v/v1", "", "MY_KEY", "tok"},
        {"endpoint", "OTHER_URL", "ollama", "any", "http://o/v1", "", "OTHER_KEY", "o"}},
       {{"MY_URL", "http://v/v1"}, {"MY_KEY", "tok"}, {"OTHER_URL", "http://o/v1"}, {"OTHER_KEY", "o"}}},
      {"no key variable, or no secret",
       {{"endpoint", "A", "local", "any", "http://a/v1", "", "", "s"},
        {"endpoint", "B", "local", "any", "http://b/v1", "", "BK", ""}},
       {{"A", "http://a/v1"}, {"B", "http://b/v1"}}},
  };
  for (const auto& c : cases) {
    WriteVault(home_.path(), c.entries);
    // The vault is read anew on each call, so the entries just written are the ones used.
    auto env = VaultRunEnv();
    ASSERT_TRUE(env.has_value()) << c.name << ": " << env.error().message();
    EXPECT_EQ(*env, c.want) << c.name;
  }
  // The purpose given keeps its endpoint: with "any" the later entry wins.
  WriteVault(home_.path(), {any_u, chat_u});
  // any_u stands first in the file and matches "any" exactly, so chat_u cannot displace it. With
  // "chat" the same two entries give the opposite result, as the case "chat wins over an earlier
  // any" shows.
  auto env = vaultEndpointEnv("any", false);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (Env{{"U", "http://any/v1"}, {"K", "a"}}));
}

// Follows one vault through its changes: empty, then with a chat and an stt endpoint, then with
// the stt endpoint deleted. The order of the steps matters, as each expectation depends on the
// entries left by the steps before it.
TEST_F(EndpointsTest, EnvForPurpose) {
  // An empty vault falls back to an empty run environment.
  auto empty = VaultEnvForPurpose("chat");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Label, key variable and secret are left blank here; the fallback map further down shows what
  // they become: OPENAI_BASE_URL, OPENAI_API_KEY and "local".
  ASSERT_TRUE(VaultAddEndpoint("", "ollama", "http://localhost:11434/v1", "", "", "llama3", "", "chat").has_value());
  ASSERT_TRUE(VaultAddEndpoint("STT_URL", "vllm", "http://stt/v1", "STT_KEY", "t", "whisper", "", "stt").has_value());
  // The blanks and capitals must be normalised away before the selection, which compares purposes
  // exactly. The result uses the OPENAI names and not STT_URL and STT_KEY, the entry's own.
  auto stt = VaultEnvForPurpose("  STT ");
  ASSERT_TRUE(stt.has_value()) << stt.error().message();
  EXPECT_EQ(
      *stt,
      (Env{{"OPENAI_BASE_URL", "http://stt/v1"}, {"OPENAI_API_KEY", "t"}, {"ORVEL_MASTER_STT_MODEL", "whisper"}}));
  // An unknown purpose is refused before the vault is read, so it never reaches the fallback.
  auto bad = VaultEnvForPurpose("vision");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "qel: \"vision\" is not a known purpose");

  // Nothing for stt: the run environment, whatever the purpose.
  ASSERT_TRUE(VaultDelete("STT_URL").has_value());
  // The remaining endpoint is for "chat" and does not fit "stt", so the selection is empty and the
  // run environment is returned. Its model "llama3" is missing from the map because that path sets
  // no model variable.
  auto fallback = VaultEnvForPurpose("stt");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, (Env{{"OPENAI_BASE_URL", "http://localhost:11434/v1"}, {"OPENAI_API_KEY", "local"}}));
  // The same question without the fallback: the caller can tell from the empty map that no source
  // serves stt.
  auto direct = vaultEndpointEnv("stt", true);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->empty());
}

// Damages the ciphertext, the nonce or the key file one at a time and checks that the error names
// the entry, or the key file when that is at fault. No case may come back as a map that merely
// lacks the secret.
TEST_F(EndpointsTest, SecretsThatDoNotOpen) {
  auto good = testing::Stored({"endpoint", "U", "local", "chat", "http://u/v1", "", "K", "s"});
  auto bad_ct = good, bad_nonce = good;
  // It must not be empty: an empty ciphertext means that there is no secret, and the entry would
  // then open without error. The asterisk is not a base64 character, hence the failure at byte 0.
  bad_ct.Ciphertext = "*";
  // Only the first character changes, so the nonce keeps its length and the error must come from
  // decoding at byte 0.
  bad_nonce.Nonce = "?" + good.Nonce.substr(1);
  auto cloud = testing::Stored({"", "GROQ_API_KEY", "groq", "chat", "", "", "", "gsk_s"});
  cloud.Nonce = "!";
  testing::WriteTestKey(home_.path());
  // `want` is the full message. `key_text` is the content of the key file, already encoded; the 32
  // bytes of "another key" form a usable key that did not seal the entry, so the failure comes
  // from authentication and not from reading the key.
  struct Case {
    std::string name;
    std::vector<storedEntry> entries;
    std::string key_text;  // empty: the test key
    std::string want;
  } cases[] = {
      {"ciphertext", {bad_ct}, "", "qel: vault endpoint \"U\" is corrupt: illegal base64 data at input byte 0"},
      {"nonce", {bad_nonce}, "", "qel: vault endpoint \"U\" is corrupt: illegal base64 data at input byte 0"},
      {"cloud key",
       {cloud},
       "",
       "qel: vault endpoint \"GROQ_API_KEY\" is corrupt: illegal base64 data at input byte 0"},
      {"another key",
       {good},
       base::Base64Encode(std::string(32, 'q')),
       "qel: decrypt vault endpoint \"U\": message authentication failed"},
      {"corrupt key file",
       {good},
       "short",
       "qel: vault key at " + base::JoinPath(home_.path(), "vault.key") + " is corrupt; remove it to reset the vault"},
  };
  for (const auto& c : cases) {
    // The key file is rewritten for each case, so the wrong key of one case cannot affect the
    // next.
    ASSERT_TRUE(base::WriteFile(
                    base::JoinPath(home_.path(), "vault.key"),
                    c.key_text.empty() ? base::Base64Encode(testing::KeyBytes(testing::TestKey())) : c.key_text, 0600)
                    .has_value());
    ASSERT_TRUE(writeVaultFile(c.entries).has_value());
    auto single = vaultEndpointEnv("chat", true);
    ASSERT_FALSE(single.has_value()) << c.name;
    EXPECT_EQ(single.error().message(), c.want) << c.name;
    // With only a cloud key in the vault the run environment has nothing to open, so VaultRunEnv
    // would succeed with an empty map.
    if (c.name == "cloud key") continue;  // keys are not part of the run environment
    auto run = VaultRunEnv();
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_EQ(run.error().message(), c.want) << c.name;
    // A failed selection is passed on as an error; only an empty one leads to the fallback.
    auto fallback = VaultEnvForPurpose("chat");
    ASSERT_FALSE(fallback.has_value()) << c.name;
  }
}

// Entries without a sealed secret need no key: none is made.
TEST_F(EndpointsTest, NoSecretNoKeyFile) {
  // No key is written in this test, so a key file found at the end could only come from the calls
  // below.
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  ASSERT_TRUE(
      writeVaultFile({testing::Stored({"endpoint", "U", "local", "any", "http://u/v1", "", "K", ""})}).has_value());
  // The "any" endpoint fits "chat", so this is the direct selection and not the fallback.
  // OPENAI_API_KEY must be missing altogether, not present with an empty value.
  auto env = VaultEnvForPurpose("chat");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(*env, (Env{{"OPENAI_BASE_URL", "http://u/v1"}}));
  // The opener returns on the empty ciphertext before it loads a key, so nothing has had cause to
  // create the file.
  EXPECT_FALSE(base::PathExists(base::JoinPath(home_.path(), "vault.key")));
}

}  // namespace
}  // namespace qel
