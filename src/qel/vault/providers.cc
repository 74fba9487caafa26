#include "qel/vault/providers.h"

#include <vector>

#include "qel/vault/providers_internal.h"

namespace qel {

namespace {

// The vendors' documented public API addresses for OpenAI-compatible calls.
const std::vector<CloudProvider>& providerTable() {
  static const std::vector<CloudProvider> table = {
      {"openai", "OpenAI", "https://api.openai.com/v1", "gpt-4o-mini", false},
      {"groq", "Groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", false},
      {"perplexity", "Perplexity", "https://api.perplexity.ai", "sonar", false},
      {"gemini", "Google Gemini (OpenAI-compatible)", "https://generativelanguage.googleapis.com/v1beta/openai",
       "gemini-2.0-flash", true},
      {"anthropic-claude", "Anthropic Claude (OpenAI-compatible)", "https://api.anthropic.com/v1",
       "claude-sonnet-4-20250514", true},
      {"openai-compatible", "other OpenAI-compatible (register an endpoint)", "", "", false},
  };
  return table;
}

const std::vector<LocalModelPreset>& presetTable() {
  static const std::vector<LocalModelPreset> table = {
      {"ollama", "Ollama", "http://localhost:11434/v1"},
      {"vllm", "vLLM", "http://localhost:8000/v1"},
  };
  return table;
}

}  // namespace

std::span<const CloudProvider> CloudProviders() { return providerTable(); }

std::span<const LocalModelPreset> LocalModelPresets() { return presetTable(); }

std::optional<CloudProvider> CloudProviderByID(std::string_view id) {
  for (const auto& p : providerTable()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

std::string cloudBaseURL(std::string_view id) {
  auto p = CloudProviderByID(id);
  return p ? p->BaseURL : std::string();
}

std::optional<CloudProvider> providerForBaseURL(std::string_view url) {
  for (const auto& p : providerTable()) {
    if (!p.BaseURL.empty() && url.starts_with(p.BaseURL)) return p;
  }
  return std::nullopt;
}

}  // namespace qel
