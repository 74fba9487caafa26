#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"

namespace qel {
namespace {

TEST(KeyShapes, Recognition) {
  struct Case {
    std::string key, want;  // want: "" not recognised
  } cases[] = {
      {"gsk_abc", "groq"},
      {"  gsk_abc\n", "groq"},
      {"sk-ant-api03-x", "anthropic-claude"},
      {"pplx-123", "perplexity"},
      {"AIzaSyX", "gemini"},
      {"sk-proj-abc", ""},  // OpenAI's keys have no recognised shape
      {"sk-abc", ""},
      {"GSK_abc", ""},  // case-sensitive
      {"aiza123", ""},
      {"gsk", ""},
      {"x gsk_abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderFromKeyShape(c.key).value_or(""), c.want) << c.key;
  ASSERT_EQ(keyShapes().size(), 4u);
  EXPECT_EQ(keyShapes()[0].provider, "groq");
  EXPECT_EQ(keyShapes()[3].provider, "gemini");
}

TEST(KeyFingerprint, DescribesWithoutTheKey) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "(none)"},
      {" \t\n", "(none)"},
      {"gsk_0123456789", "…(len 14, looks like groq)"},
      {"  sk-ant-xyz  ", "…(len 10, looks like anthropic-claude)"},
      {"sk-proj-secret", "…(len 14)"},
      {"k\xc3\xa9y", "…(len 4)"},  // bytes, not characters
  };
  for (const auto& c : cases) {
    std::string fp = keyFingerprint(c.key);
    EXPECT_EQ(fp, c.want) << c.key;
    std::string trimmed = base::TrimSpace(c.key);
    if (trimmed.size() > 3) {
      EXPECT_EQ(fp.find(trimmed.substr(trimmed.size() - 3)), std::string::npos) << c.key;
    }
  }
}

TEST(EndpointErrorHint, Table) {
  const std::string groq = "https://api.groq.com/openai/v1";
  const std::string local = "http://localhost:11434/v1";
  struct Case {
    std::string name;
    int status;
    std::string base, key, want;
  } cases[] = {
      {"500 never", 500, groq, "sk-ant-x", ""},
      {"400 never", 400, groq, "sk-ant-x", ""},
      {"unrecognised key", 401, groq, "sk-proj-x", ""},
      {"blank key", 401, groq, "  ", ""},
      {"right provider", 401, groq, "gsk_x", ""},
      {"right provider under a longer URL", 403, groq + "/chat/completions", "gsk_x", ""},
      {"anthropic key sent to groq", 401, groq, "sk-ant-x",
       "This looks like a Anthropic Claude (OpenAI-compatible) key, but it was sent to Groq "
       "(https://api.groq.com/openai/v1). In your Vault, the key's PROVIDER is what decides where it goes — "
       "remove this entry and add it again with provider \"anthropic-claude\"."},
      {"groq key sent to a local server", 403, local, " gsk_x ",
       "This looks like a Groq key, but it was sent to http://localhost:11434/v1. In your Vault, the key's "
       "PROVIDER is what decides where it goes — remove this entry and add it again with provider \"groq\"."},
      {"host in another case is not the provider", 401, "https://API.GROQ.COM/openai/v1", "gsk_x",
       "This looks like a Groq key, but it was sent to https://API.GROQ.COM/openai/v1. In your Vault, the key's "
       "PROVIDER is what decides where it goes — remove this entry and add it again with provider \"groq\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointErrorHint(c.status, c.base, c.key), c.want) << c.name;
}

}  // namespace
}  // namespace qel
