// Lookups on the provider table used by the vault and the model routing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qel/vault/providers.h"

namespace qel {

// The BaseURL of the provider `id`; empty when there is no such row (or
// the row has no base), so such keys are never a model source.
std::string cloudBaseURL(std::string_view id);

// The first provider, in table order, whose non-empty BaseURL is a plain,
// case-sensitive prefix of `url`.
std::optional<CloudProvider> providerForBaseURL(std::string_view url);

}  // namespace qel
