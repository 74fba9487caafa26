#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "qel/vault/providers.h"
#include "qel/vault/providers_internal.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"

namespace qel {

namespace {

// The fixed leading characters with which each vendor issues its API keys.
constexpr std::array<keyShape, 4> kKeyShapes = {{
    {"gsk_", "groq"},
    {"sk-ant-", "anthropic-claude"},
    {"pplx-", "perplexity"},
    {"AIza", "gemini"},
}};

std::string providerLabel(std::string_view id) {
  auto row = CloudProviderByID(id);
  return row ? row->Label : std::string(id);
}

}  // namespace

std::span<const keyShape> keyShapes() { return kKeyShapes; }

std::optional<std::string> ProviderFromKeyShape(std::string_view key) {
  std::string_view k = base::TrimSpaceView(key);
  for (const auto& shape : kKeyShapes)
    if (k.starts_with(shape.prefix)) return std::string(shape.provider);
  return std::nullopt;
}

std::string keyFingerprint(std::string_view key) {
  std::string_view k = base::TrimSpaceView(key);
  if (k.empty()) return "(none)";
  if (auto p = ProviderFromKeyShape(k)) return fmt::format("…(len {}, looks like {})", k.size(), *p);
  return fmt::format("…(len {})", k.size());
}

std::string endpointErrorHint(int status, std::string_view base_url, std::string_view key) {
  if (status != 401 && status != 403) return "";
  auto p = ProviderFromKeyShape(key);
  if (!p) return "";
  auto e = providerForBaseURL(base_url);
  if (e && e->ID == *p) return "";
  std::string sent_to = e ? fmt::format("{} ({})", e->Label, base_url) : std::string(base_url);
  return fmt::format(
      "This looks like a {} key, but it was sent to {}. In your Vault, the key's PROVIDER is what decides where "
      "it goes — remove this entry and add it again with provider {}.",
      providerLabel(*p), sent_to, base::Quote(*p));
}

}  // namespace qel
