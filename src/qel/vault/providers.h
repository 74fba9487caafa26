// The model services known by name: the cloud providers whose API keys the
// vault accepts, and the presets for local model servers. Both tables are
// fixed at build time and never change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel {

// One cloud provider.
struct CloudProvider {
  std::string ID;            // the provider id stored in key entries
  std::string Label;         // shown to people and used in messages
  std::string BaseURL;       // its OpenAI-compatible API base, no trailing "/"; empty when it has none
  std::string DefaultModel;  // used when a key entry names no model
  bool Compat = false;       // reached through the vendor's OpenAI-compatible layer (informational)
};

// One preset for a local model server.
struct LocalModelPreset {
  std::string ID;
  std::string Label;
  std::string BaseURL;
};

// The cloud providers, in the order the vault page offers them.
std::span<const CloudProvider> CloudProviders();
// The local server presets, in the order the vault page offers them.
std::span<const LocalModelPreset> LocalModelPresets();

// The row whose ID equals `id` exactly (case-sensitive, untrimmed).
std::optional<CloudProvider> CloudProviderByID(std::string_view id);

}  // namespace qel
