#include "qel/vault/providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/vault/providers_internal.h"

namespace qel {
namespace {

TEST(CloudProviders, TableOrderAndShape) {
  std::vector<std::string> ids;
  for (const auto& p : CloudProviders()) {
    ids.push_back(p.ID);
    EXPECT_FALSE(p.BaseURL.ends_with("/")) << p.ID;
    if (!p.BaseURL.empty()) {
      EXPECT_TRUE(p.BaseURL.starts_with("https://")) << p.ID;
    }
    EXPECT_EQ(p.Compat, p.Label.find("(OpenAI-compatible)") != std::string::npos) << p.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "groq", "perplexity", "gemini", "anthropic-claude",
                                           "openai-compatible"}));
  ASSERT_EQ(LocalModelPresets().size(), 2u);
  EXPECT_EQ(LocalModelPresets()[0].ID, "ollama");
  EXPECT_EQ(LocalModelPresets()[0].BaseURL, "http://localhost:11434/v1");
  EXPECT_EQ(LocalModelPresets()[1].ID, "vllm");
  EXPECT_EQ(LocalModelPresets()[1].BaseURL, "http://localhost:8000/v1");
}

TEST(CloudProviders, Lookups) {
  ASSERT_TRUE(CloudProviderByID("groq"));
  EXPECT_EQ(CloudProviderByID("groq")->DefaultModel, "llama-3.3-70b-versatile");
  // Ids compare exactly: no case folding, no trimming.
  EXPECT_FALSE(CloudProviderByID("OpenAI"));
  EXPECT_FALSE(CloudProviderByID(" openai"));
  EXPECT_FALSE(CloudProviderByID(""));

  EXPECT_EQ(cloudBaseURL("openai"), "https://api.openai.com/v1");
  EXPECT_EQ(cloudBaseURL("openai-compatible"), "");
  EXPECT_EQ(cloudBaseURL("nobody"), "");

  struct Case {
    std::string url;
    std::string want;  // empty: none
  } cases[] = {
      {"https://api.openai.com/v1/chat/completions", "openai"},
      {"https://api.groq.com/openai/v1", "groq"},
      {"https://generativelanguage.googleapis.com/v1beta/openai/models", "gemini"},
      {"http://127.0.0.1:11434/v1", ""},
      {"http://localhost:11434/v1", ""},
      {"HTTPS://api.openai.com/v1", ""},
      {"https://API.OPENAI.COM/v1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = providerForBaseURL(c.url);
    EXPECT_EQ(p ? p->ID : "", c.want) << c.url;
  }
}

}  // namespace
}  // namespace qel
