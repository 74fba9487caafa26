// TEMPORARY: stands in for the vault's key description and advice until
// the vault library carries them.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace qel::standin {

inline std::string keyFingerprint(std::string_view key) {
  std::string k = base::TrimSpace(key);
  if (k.empty()) return "(none)";
  return fmt::format("…(len {})", k.size());
}

inline std::string endpointErrorHint(int, std::string_view, std::string_view) { return ""; }

}  // namespace qel::standin
