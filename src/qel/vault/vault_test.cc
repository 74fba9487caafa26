#include "qel/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/trusted_path.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault_internal.h"
#include "qel/vault/vault_testing.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qel {
namespace {

using testing::At;
using testing::FixedDeps;
using testing::Plain;
using testing::Python;
using testing::WriteVault;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::Snapshot;

class VaultTest : public ::testing::Test {
 protected:
  std::string file(std::string_view name) const { return base::JoinPath(home_.path(), name); }
  std::vector<storedEntry> stored() {
    auto e = readVaultFile();
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e.value_or(std::vector<storedEntry>{});
  }
  std::vector<std::string> listed() {
    auto l = VaultList();
    EXPECT_TRUE(l.has_value()) << l.error().message();
    std::vector<std::string> out;
    for (const auto& e : l.value_or(std::vector<VaultEntry>{})) out.push_back(e.Label + "/" + e.Purpose);
    return out;
  }

  testsupport::TempHome home_{"home"};
};

TEST_F(VaultTest, NoVaultFile) {
  auto list = VaultList();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto resolved = VaultResolve({"GROQ_API_KEY"});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->empty());
  auto del = VaultDelete("GROQ_API_KEY");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().Is(ErrNoVaultKey));
  auto del_entry = VaultDeleteEntry("GROQ_API_KEY", "chat");
  ASSERT_FALSE(del_entry.has_value());
  EXPECT_TRUE(del_entry.error().Is(ErrNoVaultKey));
  // None of these made the home folder or a key.
  EXPECT_FALSE(base::PathExists(home_.path()));

  ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_1", "", "", "").has_value());
  EXPECT_EQ(ModeOf(home_.path()), 0700u);
  EXPECT_EQ(ModeOf(file("vault.json")), 0600u);
  EXPECT_EQ(ModeOf(file("vault.key")), 0600u);
  EXPECT_EQ(testsupport::Entries(home_.path()), (std::vector<std::string>{".vault.lock", "vault.json", "vault.key"}));
}

// Every refusal of an add, in the order the checks are made: each case
// fails the earlier check when several apply. A refused add changes
// nothing in the home folder.
TEST_F(VaultTest, AddRules) {
  ASSERT_TRUE(VaultAdd("TAKEN", "openai", "sk-1", "", "chat", "").has_value());
  ASSERT_TRUE(VaultAddEndpoint("ENDPOINT_URL", "ollama", "http://localhost:11434/v1", "", "", "", "", "").has_value());

  const std::string required = "qel: a label is required (the variable name the agent reads, e.g. OPENAI_API_KEY)";
  const std::string spaces =
      "qel: the label can't contain spaces or slashes — use the exact variable name the agent reads";
  const std::string unsendable =
      "qel: the label can't contain \"=\", a NUL character or invalid UTF-8 — use the exact variable name the "
      "agent reads";
  const std::string exists = ErrVaultEntryExists.message();
  struct Case {
    std::string name, label, provider, value, purpose, want;
  } cases[] = {
      {"empty label before empty value", "", "openai", "", "bogus", required},
      {"blank label", " \t ", "openai", "v", "", required},
      {"space in label", "MY KEY", "openai", "v", "", spaces},
      {"tab in label", "MY\tKEY", "openai", "v", "", spaces},
      {"line break in label", "MY\nKEY", "openai", "v", "", spaces},
      {"carriage return in label", "MY\rKEY", "openai", "v", "", spaces},
      {"slash in label", "a/b", "openai", "v", "", spaces},
      {"backslash in label", "a\\b", "openai", "v", "", spaces},
      {"label before value", "a b", "openai", "", "", spaces},
      {"equals sign in label", "A=B", "openai", "v", "", unsendable},
      {"label that is an assignment", "=B", "openai", "v", "", unsendable},
      {"NUL in label", std::string("A\0B", 3), "openai", "v", "", unsendable},
      {"invalid UTF-8 in label",
       "A\xff"
       "B",
       "openai", "v", "", unsendable},
      {"cut UTF-8 sequence in label", "KEY_\xc3", "openai", "v", "", unsendable},
      {"label checks before the value's", "A=B", "openai", "", "", unsendable},
      {"empty value before purpose", "K", "openai", "", "bogus", "qel: a value is required"},
      {"blank value", "K", "openai", " \n", "", "qel: a value is required"},
      {"unknown purpose before key shape", "K", "openai", "gsk_x", "  Vision ",
       "qel: \"vision\" is not a known purpose"},
      {"groq key under openai", "K", "openai", "gsk_abc", "",
       "qel: this looks like a Groq key, but you picked provider \"openai\" — the provider decides which API the "
       "key is sent to, so pick \"groq\" instead"},
      {"provider named as given", "K", " Groq ", "gsk_abc", "",
       "qel: this looks like a Groq key, but you picked provider \" Groq \" — the provider decides which API the "
       "key is sent to, so pick \"groq\" instead"},
      {"anthropic key under a provider outside the table", "K", "mine", "sk-ant-abc", "",
       "qel: this looks like a Anthropic Claude (OpenAI-compatible) key, but you picked provider \"mine\" — the "
       "provider decides which API the key is sent to, so pick \"anthropic-claude\" instead"},
      {"key shape before duplicate", "TAKEN", "groq", "AIzaXYZ", "chat",
       "qel: this looks like a Google Gemini (OpenAI-compatible) key, but you picked provider \"groq\" — the "
       "provider decides which API the key is sent to, so pick \"gemini\" instead"},
      {"duplicate label and purpose", "TAKEN", "openai", "sk-2", "chat", exists},
      {"duplicate after normalising the purpose", " TAKEN ", "openai", "sk-2", " CHAT ", exists},
      {"duplicate of an endpoint entry", "ENDPOINT_URL", "openai", "sk-2", "any", exists},
      {"empty purpose is any", "ENDPOINT_URL", "openai", "sk-2", "", exists},
  };
  auto before = Snapshot(home_.path());
  for (const auto& c : cases) {
    auto s = VaultAdd(c.label, c.provider, c.value, "note", c.purpose, "");
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    if (c.want == exists) {
      EXPECT_TRUE(s.error().Is(ErrVaultEntryExists)) << c.name;
    }
    EXPECT_EQ(Snapshot(home_.path()), before) << c.name;
  }

  // Accepted: another purpose of a taken label, a lower-case label with
  // hyphens and dots, an OpenAI-shaped key under groq, any key of
  // unrecognised shape under a provider outside the table, a recognised
  // shape under its own provider.
  EXPECT_TRUE(VaultAdd("TAKEN", "openai", "sk-2", "", "stt", "").has_value());
  EXPECT_TRUE(VaultAdd("my-key.v2", "openai", "v", "", "", "").has_value());
  EXPECT_TRUE(VaultAdd("K1", "groq", "sk-proj-abc", "", "", "").has_value());
  EXPECT_TRUE(VaultAdd("K2", "nobody", "whatever", "", "", "").has_value());
  EXPECT_TRUE(VaultAdd("K3", "perplexity", "pplx-1", "", "", "").has_value());
  EXPECT_TRUE(VaultAdd("CLÉ_API", "openai", "v", "", "", "").has_value());
  EXPECT_EQ(stored().size(), 8u);
}

TEST_F(VaultTest, EndpointRules) {
  struct Case {
    std::string name, base_var, url, key_var, purpose, want;
  } cases[] = {
      {"base var with a space", "MY URL", "http://h/v1", "", "",
       "qel: the base-URL variable can't contain spaces or slashes — use the exact variable name the agent reads"},
      {"key var before url", "", "", "A/B", "",
       "qel: the api-key variable can't contain spaces or slashes — use the exact variable name the agent reads"},
      {"base var with an equals sign", "URL=X", "http://h/v1", "", "",
       "qel: the base-URL variable can't contain \"=\", a NUL character or invalid UTF-8 — use the exact variable "
       "name the agent reads"},
      {"key var in invalid UTF-8", "", "http://h/v1", "KEY\xfe", "",
       "qel: the api-key variable can't contain \"=\", a NUL character or invalid UTF-8 — use the exact variable "
       "name the agent reads"},
      {"url before purpose", "", "", "", "bogus",
       "qel: a base URL is required (e.g. http://localhost:11434/v1 for Ollama)"},
      {"purpose", "", "http://h/v1", "", "bogus", "qel: \"bogus\" is not a known purpose"},
  };
  for (const auto& c : cases) {
    auto s = VaultAddEndpoint(c.base_var, "", c.url, c.key_var, "", "", "", c.purpose);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(base::PathExists(home_.path()));

  // Defaults, trimming, the url kept as typed, "local" for the provider and
  // the secret.
  ASSERT_TRUE(VaultAddEndpoint("  ", " ", "  http://localhost:11434/v1/ \n", " ", "  ", " m ", " n ", "").has_value());
  ASSERT_TRUE(VaultAddEndpoint(" STT_URL ", " vllm ", "https://gpu.lan/v1", " STT_KEY ", " tok\n", "", "", " STT ")
                  .has_value());
  auto e = stored();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Kind, "endpoint");
  EXPECT_EQ(e[0].Label, "OPENAI_BASE_URL");
  EXPECT_EQ(e[0].KeyVar, "OPENAI_API_KEY");
  EXPECT_EQ(e[0].Provider, "local");
  EXPECT_EQ(e[0].Purpose, "any");
  EXPECT_EQ(e[0].Endpoint, "http://localhost:11434/v1/");
  EXPECT_EQ(e[0].Model, "m");
  EXPECT_EQ(e[0].Note, "n");
  EXPECT_EQ(e[1].Label, "STT_URL");
  EXPECT_EQ(e[1].KeyVar, "STT_KEY");
  EXPECT_EQ(e[1].Provider, "vllm");
  EXPECT_EQ(e[1].Purpose, "stt");
  auto key = loadVaultKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(openEntrySecret(e[0], *key, "vault endpoint", e[0].Label).value_or("?"), "local");
  EXPECT_EQ(openEntrySecret(e[1], *key, "vault endpoint", e[1].Label).value_or("?"), "tok");

  auto dup = VaultAddEndpoint("", "", "http://other/v1", "", "", "", "", "any");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrVaultEntryExists));
  // A key under the endpoint's label and purpose cannot join it either.
  auto key_dup = VaultAdd("STT_URL", "openai", "sk-1", "", "stt", "");
  ASSERT_FALSE(key_dup.has_value());
  EXPECT_TRUE(key_dup.error().Is(ErrVaultEntryExists));
}

TEST(ValidateLocalEndpoint, Table) {
  const std::string scheme = "qel: the base URL must start with http:// or https://";
  const std::string host = "qel: the base URL is missing a host (e.g. http://localhost:11434/v1)";
  struct Case {
    std::string url, want;  // want: "" accepted, "parse" a parse failure
  } cases[] = {
      {"http://localhost:11434/v1", ""},
      {"https://gpu.example.net", ""},
      {"HTTP://LOCALHOST:8000/v1/", ""},
      {"http://10.0.0.7:8000/any/path?x=1", ""},
      {"http://[::1]:11434/v1", ""},
      {"http://user:pw@host/v1", ""},
      {"", "qel: a base URL is required (e.g. http://localhost:11434/v1 for Ollama)"},
      {"localhost:11434/v1", scheme},
      {"127.0.0.1:11434/v1", scheme},
      {"localhost", scheme},
      {"ftp://host/v1", scheme},
      {"ws://host/v1", scheme},
      {"://host", scheme},
      {"http:", host},
      {"http:host/v1", host},
      {"http://", host},
      {"http:///v1", host},
      {"http://:8080/v1", host},
      {"http://user@/v1", host},
      {"http://exa mple.com/v1", "parse"},
      {"http://host:port/v1", "parse"},
      {"http://[::1/v1", "parse"},
  };
  for (const auto& c : cases) {
    auto s = validateLocalEndpoint(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.url << ": " << s.error().message();
    } else if (c.want == "parse") {
      ASSERT_FALSE(s.has_value()) << c.url;
      EXPECT_TRUE(base::HasPrefix(s.error().message(), "qel: that base URL doesn't parse: "))
          << c.url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
    }
  }
  // A password in the URL never reaches the message.
  auto s = validateLocalEndpoint("http://user:hunter2@exa mple/v1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos) << s.error().message();
}

// What is stored unsealed and shown carries no secret, and no value is
// larger than the vault keeps.
TEST(VaultAdd, RefusesSecretsInAddressesAndOversizedValues) {
  testsupport::TempHome home;
  auto s = VaultAddEndpoint("OPENAI_BASE_URL", "ollama", "http://user:hunter2@localhost:11434/v1", "", "", "", "", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "qel: the base URL can't carry a user name or password \u2014 put the key in the API key field");
  EXPECT_FALSE(VaultAddEndpoint("OPENAI_BASE_URL", "ollama", "http://me@localhost:11434/v1", "", "", "", "", ""));
  const std::string big(65537, 'k');
  auto v = VaultAdd("BIG_KEY", "openai", big, "", "", "");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "qel: that value is too long for the vault (at most 64 KiB)");
  EXPECT_FALSE(VaultAddEndpoint("OPENAI_BASE_URL", "ollama", "http://localhost:11434/v1", "", big, "", "", ""));
  EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "vault.json")));
  EXPECT_TRUE(VaultAdd("OK_KEY", "openai", std::string(65536, 'k'), "", "", ""));
}

TEST(NormalizePurpose, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "any"},    {"  ", "any"},  {"any", "any"},     {" CHAT ", "chat"},
      {"Stt", "stt"}, {"tts", "tts"}, {"IMAGE", "image"}, {"embedding", "embedding"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePurpose(c.in).value_or("?"), c.want) << c.in;
  for (std::string bad : {"vision", "chat/reasoning", "any (all uses)", "embeddings", "ÇHAT"}) {
    auto p = NormalizePurpose(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message(), "qel: " + base::Quote(base::ToLower(bad)) + " is not a known purpose");
  }
  std::vector<std::string> values;
  for (const auto& p : VaultPurposes()) values.push_back(p.Value + "=" + p.Label);
  EXPECT_EQ(values, (std::vector<std::string>{"any=any (all uses)", "chat=chat / reasoning",
                                              "stt=voice-to-text (speech recognition)", "tts=text-to-speech",
                                              "image=image generation", "embedding=embeddings"}));
}

TEST_F(VaultTest, TrimmedValuesAndStoredPurpose) {
  ASSERT_TRUE(VaultAdd("  GROQ_API_KEY ", " groq ", "  gsk_pasted\n", " a note ", "", " model-x ").has_value());
  auto e = stored();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Kind, "");
  EXPECT_EQ(e[0].Label, "GROQ_API_KEY");
  EXPECT_EQ(e[0].Provider, "groq");
  EXPECT_EQ(e[0].Purpose, "any");  // stored explicitly
  EXPECT_EQ(e[0].Note, "a note");
  EXPECT_EQ(e[0].Model, "model-x");
  EXPECT_EQ(e[0].Endpoint, "");
  EXPECT_EQ(e[0].KeyVar, "");
  EXPECT_EQ(base::Base64Decode(e[0].Nonce).value_or("").size(), 12u);
  EXPECT_EQ(base::Base64Decode(e[0].Ciphertext).value_or("").size(), std::string("gsk_pasted").size() + 16);
  auto got = VaultResolve({"GROQ_API_KEY"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("GROQ_API_KEY"), "gsk_pasted");
}

// An older file: no "kind" is a key entry, no "purpose" counts as "any";
// unknown keys are ignored. A rewrite keeps the other entries as they were.
TEST_F(VaultTest, OlderFileShapes) {
  testing::WriteTestKey(home_.path());
  auto sealed = vaultSeal("old-secret", testing::TestKey());
  ASSERT_TRUE(sealed.has_value());
  std::string n = base::Base64Encode(sealed->nonce), c = base::Base64Encode(sealed->ciphertext);
  std::string text = "{\"entries\":[{\"label\":\"OLD\",\"provider\":\"openai\",\"note\":\"\",\"nonce\":\"" + n +
                     "\",\"ciphertext\":\"" + c +
                     "\",\"created_at\":\"2025-05-01T08:00:00.25Z\",\"extra\":1},"
                     "{\"kind\":\"key\",\"label\":\"OLD2\",\"provider\":\"groq\",\"note\":\"\",\"nonce\":\"" +
                     n + "\",\"ciphertext\":\"" + c + "\",\"created_at\":\"2025-05-01T08:00:00Z\"}]}";
  ASSERT_TRUE(base::WriteFile(file("vault.json"), text, 0600).has_value());

  auto list = VaultList();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Kind, "key");
  EXPECT_EQ((*list)[0].Purpose, "any");
  EXPECT_EQ((*list)[1].Kind, "key");
  auto got = VaultResolve({"OLD", "OLD2"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("OLD"), "old-secret");
  EXPECT_EQ(got->at("OLD2"), "old-secret");
  // "any" matches the entry without a purpose.
  auto dup = VaultAdd("OLD", "openai", "sk", "", "any", "");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrVaultEntryExists));
  ASSERT_TRUE(VaultDeleteEntry("OLD", "").has_value());
  EXPECT_EQ(ReadAll(file("vault.json")),
            "{\n  \"entries\": [\n    {\n      \"kind\": \"key\",\n      \"label\": \"OLD2\",\n      \"provider\": "
            "\"groq\",\n      \"note\": \"\",\n      \"nonce\": \"" +
                n + "\",\n      \"ciphertext\": \"" + c +
                "\",\n      \"created_at\": \"2025-05-01T08:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(VaultTest, DeleteAndDeleteEntry) {
  WriteVault(home_.path(), {
                               {"", "A", "openai", "", "", "", "", "a-any-old"},
                               {"", "A", "openai", "chat", "", "", "", "a-chat"},
                               {"endpoint", "A", "local", "stt", "http://h/v1", "", "K", "a-stt"},
                               {"", "A", "openai", "any", "", "", "", "a-any-new"},
                               {"", "B", "openai", "chat", "", "", "", "b"},
                           });
  // Only the first entry of that label and purpose; an empty purpose is
  // "any" and matches a stored empty purpose.
  ASSERT_TRUE(VaultDeleteEntry(" A ", "").has_value());
  auto e = stored();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Purpose, "chat");
  EXPECT_EQ(e[2].Purpose, "any");
  ASSERT_TRUE(VaultDeleteEntry("A", "STT").has_value());
  EXPECT_EQ(stored().size(), 3u);
  auto none = VaultDeleteEntry("A", "tts");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoVaultKey));
  auto bad = VaultDeleteEntry("A", "bogus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "qel: \"bogus\" is not a known purpose");
  // Labels compare exactly.
  auto other_case = VaultDelete("a");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_TRUE(other_case.error().Is(ErrNoVaultKey));
  EXPECT_EQ(other_case.error().message(), "qel: no vault key with that label");

  // Every entry of the label, of any kind and purpose.
  ASSERT_TRUE(VaultDelete(" A\n").has_value());
  e = stored();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Label, "B");
  ASSERT_TRUE(VaultDelete("B").has_value());
  EXPECT_EQ(ReadAll(file("vault.json")), "{\n  \"entries\": []\n}");
  EXPECT_TRUE(VaultDelete("B").error().Is(ErrNoVaultKey));
}

TEST_F(VaultTest, ResolveTakesTheLastKeyEntryOfALabel) {
  WriteVault(home_.path(), {
                               {"", "K", "openai", "chat", "", "", "", "first", "2026-01-03T00:00:00Z"},
                               {"", "K", "openai", "stt", "", "", "", "second", "2026-01-01T00:00:00Z"},
                               {"endpoint", "E", "local", "any", "http://h/v1", "", "KV", "endpoint-secret"},
                               {"key", "L", "openai", "", "", "", "", "l"},
                               {"other", "O", "x", "", "", "", "", "o"},
                               {"endpoint", "K", "local", "tts", "http://h/v1", "", "KV", "endpoint-of-k"},
                           });
  auto got = VaultResolve({" K ", "E", "L", "O", "", "  ", "MISSING"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"K", "second"}, {"L", "l"}}));
  // An empty list touches no file, not even a damaged one.
  ASSERT_TRUE(base::WriteFile(file("vault.json"), "{", 0600).has_value());
  auto empty = VaultResolve({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(VaultResolve({"K"}).has_value());
}

TEST_F(VaultTest, ResolveErrorsNameTheEntryButNoSecret) {
  auto good = testing::Stored({"", "K", "openai", "", "", "", "", "the-secret"});
  auto bad_ct = good, bad_nonce = good, tampered = good;
  bad_ct.Ciphertext = "!!" + good.Ciphertext.substr(2);
  bad_nonce.Nonce = good.Nonce.substr(0, 12) + "*" + good.Nonce.substr(13);
  std::string raw = base::Base64Decode(good.Ciphertext).value();
  raw[0] ^= 1;
  tampered.Ciphertext = base::Base64Encode(raw);
  struct Case {
    std::string name;
    storedEntry e;
    std::string want;
  } cases[] = {
      {"ciphertext", bad_ct, "qel: vault entry \"K\" is corrupt: illegal base64 data at input byte 0"},
      {"nonce", bad_nonce, "qel: vault entry \"K\" is corrupt: illegal base64 data at input byte 12"},
      {"tampered", tampered, "qel: decrypt vault entry \"K\": message authentication failed"},
  };
  testing::WriteTestKey(home_.path());
  for (const auto& c : cases) {
    ASSERT_TRUE(writeVaultFile({c.e}).has_value());
    auto got = VaultResolve({"K"});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  auto wrong = testing::Stored({"", "K", "openai", "", "", "", "", "x"});
  ASSERT_TRUE(writeVaultFile({wrong}).has_value());
  ASSERT_TRUE(base::WriteFile(file("vault.key"), base::Base64Encode(std::string(32, 'z')), 0600).has_value());
  auto got = VaultResolve({"K"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrMessageAuthFailed));
}

TEST_F(VaultTest, ListingIsNewestFirstAndStable) {
  WriteVault(home_.path(), {
                               {"", "A", "openai", "", "", "", "", "s", "2026-01-01T00:00:00Z"},
                               {"", "B", "openai", "chat", "", "", "", "s", "2026-01-02T00:00:00.5Z"},
                               {"endpoint", "C", "local", "stt", "http://h/v1", "m", "KV", "s", "2026-01-01T00:00:00Z"},
                               {"", "D", "openai", "tts", "", "", "", "s", "2026-01-02T00:00:00.5Z"},
                               {"", "E", "openai", "image", "", "", "", "s", "2025-12-31T23:59:59.999999999Z"},
                               {"", "F", "openai", "embedding", "", "", "", "s", "2026-01-01T00:00:00Z"},
                           });
  EXPECT_EQ(listed(), (std::vector<std::string>{"B/chat", "D/tts", "A/any", "C/stt", "F/embedding", "E/image"}));
  auto list = VaultList();
  ASSERT_TRUE(list.has_value());
  const VaultEntry& c = (*list)[3];
  EXPECT_EQ(c.Kind, "endpoint");
  EXPECT_EQ(c.Endpoint, "http://h/v1");
  EXPECT_EQ(c.Model, "m");
  EXPECT_EQ(c.KeyVar, "KV");
  EXPECT_EQ(c.CreatedAt, At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(base::Marshal(ToJson(c)),
            "{\"kind\":\"endpoint\",\"label\":\"C\",\"provider\":\"local\",\"purpose\":\"stt\",\"note\":\"\","
            "\"endpoint\":\"http://h/v1\",\"model\":\"m\",\"key_var\":\"KV\","
            "\"created_at\":\"2026-01-01T00:00:00Z\"}");
  EXPECT_EQ(base::Marshal(ToJson((*list)[0])),
            "{\"kind\":\"key\",\"label\":\"B\",\"provider\":\"openai\",\"purpose\":\"chat\",\"note\":\"\","
            "\"created_at\":\"2026-01-02T00:00:00.5Z\"}");
}

// The file's bytes after a sequence of adds and deletes, with a fixed
// clock, nonces and key. Python opens every entry of it with the key.
TEST_F(VaultTest, FileBytesAfterAddsAndDeletes) {
  testing::WriteTestKey(home_.path());
  FixedDeps fixed({"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:01Z", "2026-03-01T10:00:02.123456789Z",
                   "2026-03-01T10:00:03.100Z", "2026-03-01T10:00:04.000000001Z", "2026-03-01T10:00:05Z"});
  const auto& d = fixed.deps;
  ASSERT_TRUE(vaultAddWith(d, "GROQ_API_KEY", "groq", "  gsk_first\n", "team <key> & co", "", "").has_value());
  ASSERT_TRUE(vaultAddWith(d, "OPENAI_API_KEY", "openai", "sk-proj-abc", "", "chat", " gpt-4o ").has_value());
  ASSERT_TRUE(vaultAddEndpointWith(d, "", "", " http://localhost:11434/v1/ ", "", "", "llama3.2", "home box", "chat")
                  .has_value());
  ASSERT_TRUE(vaultAddEndpointWith(d, "STT_BASE", "vllm", "http://127.0.0.1:8000/v1", "STT_KEY", "tok", "",
                                   "caf\xc3\xa9 \xe2\x80\xa8 <b>&", "STT")
                  .has_value());
  ASSERT_TRUE(vaultAddWith(d, "GROQ_API_KEY", "groq", "gsk_second", "", "stt", "whisper-large-v3").has_value());
  ASSERT_TRUE(VaultDeleteEntry("GROQ_API_KEY", "").has_value());
  ASSERT_TRUE(vaultAddWith(d, "TEMP", "openai", "x", "", "", "").has_value());
  ASSERT_TRUE(VaultDelete("TEMP").has_value());

  std::string got = ReadAll(file("vault.json"));
  std::string golden = ReadAll(std::string(ORVEL_SOURCE_DIR) + "/src/qel/vault/testdata/vault.json");
  EXPECT_EQ(got, golden) << "got:\n" << got;
  EXPECT_EQ(ModeOf(file("vault.json")), 0600u);

  std::string out = Python(R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, path = sys.stdin.read().split()
gcm = AESGCM(base64.b64decode(key))
for e in json.load(open(path))["entries"]:
    print(e["label"], gcm.decrypt(base64.b64decode(e["nonce"]), base64.b64decode(e["ciphertext"]), None).decode())
)PY",
                           base::Base64Encode(testing::KeyBytes(testing::TestKey())) + " " + file("vault.json"));
  EXPECT_EQ(out, "OPENAI_API_KEY sk-proj-abc\nOPENAI_BASE_URL local\nSTT_BASE tok\nGROQ_API_KEY gsk_second\n");
}

// What Python writes in the file's format, our code reads and opens.
TEST_F(VaultTest, ReadsAFileThatPythonSealed) {
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  std::string out = Python(R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
home = sys.stdin.read().strip()
key = os.urandom(32)
open(os.path.join(home, "vault.key"), "w").write(base64.b64encode(key).decode() + "\n")
gcm = AESGCM(key)
def seal(s):
    n = os.urandom(12)
    return base64.b64encode(n).decode(), base64.b64encode(gcm.encrypt(n, s.encode(), None)).decode()
n1, c1 = seal("py-key")
n2, c2 = seal("py-endpoint-key")
json.dump({"entries": [
    {"label": "PY_KEY", "provider": "openai", "note": "", "nonce": n1, "ciphertext": c1,
     "created_at": "2026-02-02T02:02:02.2Z"},
    {"kind": "endpoint", "label": "PY_URL", "provider": "ollama", "purpose": "chat", "note": "",
     "endpoint": "http://localhost:11434/v1", "key_var": "PY_API", "nonce": n2, "ciphertext": c2,
     "created_at": "2026-02-02T02:02:03Z"}]}, open(os.path.join(home, "vault.json"), "w"), indent=2)
print("ok")
)PY",
                           home_.path());
  ASSERT_EQ(out, "ok\n");
  auto got = VaultResolve({"PY_KEY"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->at("PY_KEY"), "py-key");
  auto list = VaultList();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Label, "PY_URL");
}

// vault.json is replaced whole, never written in place: a link to the old
// file keeps the old bytes, and no temporary file is left. The mode is set
// on every write.
TEST_F(VaultTest, WritesReplaceTheFileAtomically) {
  ASSERT_TRUE(VaultAdd("A", "openai", "sk-a", "", "", "").has_value());
  std::string before = ReadAll(file("vault.json"));
  std::string link = base::JoinPath(home_.root(), "old-vault.json");
  ASSERT_EQ(::link(file("vault.json").c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(file("vault.json").c_str(), 0644), 0);
  ASSERT_TRUE(VaultAdd("B", "openai", "sk-b", "", "", "").has_value());
  EXPECT_EQ(ReadAll(link), before);
  EXPECT_NE(ReadAll(file("vault.json")), before);
  EXPECT_EQ(ModeOf(file("vault.json")), 0600u);
  EXPECT_EQ(testsupport::Entries(home_.path()), (std::vector<std::string>{".vault.lock", "vault.json", "vault.key"}));
}

// A process killed between the write of a new vault.json and its rename
// leaves the temporary file, with sealed copies of every entry then in
// the vault: the next change removes it, so an entry deleted since does
// not live on beside the vault. A reader leaves it.
TEST_F(VaultTest, AnInterruptedWriteIsClearedByTheNextChange) {
  ASSERT_TRUE(VaultAdd("A", "openai", "sk-a", "", "", "").has_value());
  ASSERT_TRUE(VaultAdd("B", "openai", "sk-b", "", "", "").has_value());
  const std::string left = file(".vault.json.tmp-5f0c1d2e3a4b");
  ASSERT_TRUE(base::WriteFile(left, ReadAll(file("vault.json")), 0600));
  ASSERT_TRUE(VaultList().has_value());
  ASSERT_TRUE(VaultResolve({"A"}).has_value());
  EXPECT_TRUE(base::PathExists(left));
  ASSERT_TRUE(VaultDelete("B").has_value());
  EXPECT_EQ(testsupport::Entries(home_.path()), (std::vector<std::string>{".vault.lock", "vault.json", "vault.key"}));
  // An add clears one too.
  ASSERT_TRUE(base::WriteFile(left, "{}", 0600));
  ASSERT_TRUE(VaultAdd("C", "openai", "sk-c", "", "", "").has_value());
  EXPECT_FALSE(base::PathExists(left));
}

// A home folder the user may read but not write (a read-only mount, or
// made read-only) still lists and resolves the vault; changes are refused
// and change nothing.
TEST_F(VaultTest, AHomeThatCannotBeWrittenIsStillRead) {
  testsupport::RunUnprivileged([](const std::string& dir) {
    std::string home = base::JoinPath(dir, "home");
    testsupport::ScopedEnv env;
    env.Set("QEL_HOME", home);
    ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_1", "", "", "").has_value());
    for (const std::string& name : testsupport::Entries(home)) {
      ASSERT_EQ(::chmod(base::JoinPath(home, name).c_str(), 0400), 0) << name;
    }
    ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
    auto before = Snapshot(home);
    auto list = VaultList();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    auto resolved = VaultResolve({"GROQ_API_KEY"});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(resolved->at("GROQ_API_KEY"), "gsk_1");
    auto run_env = VaultRunEnv();
    ASSERT_TRUE(run_env.has_value()) << run_env.error().message();
    auto del = VaultDelete("GROQ_API_KEY");
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().message().starts_with("qel: lock vault: open ")) << del.error().message();
    EXPECT_EQ(Snapshot(home), before);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  });
}

template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}

// A home folder that another account can change (it could swap the key or
// the entries) is refused by every use of the vault, which reads and
// writes nothing; mended, the vault is as it was.
TEST_F(VaultTest, AHomeOthersCanChangeIsRefusedByEveryUse) {
  ASSERT_TRUE(VaultAdd("GROQ_API_KEY", "groq", "gsk_1", "", "", ""));
  const std::string root = home_.root();
  for (const std::string& open : {home_.path(), root}) {
    SCOPED_TRACE(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const auto before = Snapshot(home_.path());
    const std::vector<std::pair<std::string, base::Status>> uses = {
        {"list", statusOf(VaultList())},
        {"resolve", statusOf(VaultResolve({"GROQ_API_KEY"}))},
        {"run environment", statusOf(VaultRunEnv())},
        {"add", VaultAdd("OTHER_KEY", "", "v", "", "", "")},
        {"delete", VaultDelete("GROQ_API_KEY")},
        {"the key", VaultKeyCheck()},
    };
    ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
    for (const auto& [what, st] : uses) {
      ASSERT_FALSE(st) << what;
      EXPECT_TRUE(st.error().Is(platform::ErrUntrustedPath)) << what;
      EXPECT_EQ(st.error().message().rfind(
                    "qel: the home folder " + home_.path() + " is not safe to use: " + open + " is owned by ", 0),
                0u)
          << st.error().message();
      EXPECT_NE(st.error().message().find("run `chmod go-w " + open + "`"), std::string::npos) << what;
    }
    EXPECT_EQ(Snapshot(home_.path()), before);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"GROQ_API_KEY/any"});
}

// A vault.json that does not parse blocks every operation and is never
// overwritten; the error quotes nothing of the file.
TEST_F(VaultTest, ADamagedFileBlocksEverythingAndLeaksNothing) {
  testing::WriteTestKey(home_.path());
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"raw line break in a ciphertext", "{\"entries\":[{\"label\":\"K\",\"ciphertext\":\"SECRETPART\nMORE\"}]}",
       "qel: parse vault: parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"cut short", "{\"entries\":[{\"label\":\"K\",\"nonce\":\"SECRETPART",
       "qel: parse vault: parse error at line 1, column 45: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"wrong type", "{\"entries\":[{\"label\":\"K\",\"nonce\":5}]}",
       "qel: parse vault: json: cannot read number 5 into field storedEntry.nonce (a string)"},
      {"not an object", "[\"SECRETPART\"]", "qel: parse vault: json: cannot read array into vaultFile (an object)"},
      {"empty", "",
       "qel: parse vault: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(file("vault.json"), c.text, 0600).has_value());
    auto before = Snapshot(home_.path(), {".vault.lock"});
    std::vector<std::string> errors;
    errors.push_back(VaultList().error().message());
    errors.push_back(VaultAdd("NEW", "openai", "sk-1", "", "", "").error().message());
    errors.push_back(VaultAddEndpoint("", "", "http://h/v1", "", "", "", "", "").error().message());
    errors.push_back(VaultDelete("K").error().message());
    errors.push_back(VaultDeleteEntry("K", "").error().message());
    errors.push_back(VaultResolve({"K"}).error().message());
    for (const auto& e : errors) {
      EXPECT_EQ(e, c.want) << c.name;
      EXPECT_EQ(e.find("SECRETPART"), std::string::npos) << c.name;
    }
    EXPECT_EQ(Snapshot(home_.path(), {".vault.lock"}), before) << c.name;
  }
}

}  // namespace
}  // namespace qel
