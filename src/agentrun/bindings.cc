#include "agentrun/bindings.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/text.h"

namespace agentrun {

namespace {

const RE2& envNamePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

}  // namespace

std::vector<std::string> EnvEntries(const std::map<std::string, std::string>& bindings) {
  std::vector<std::string> out;
  for (const auto& [name, value] : bindings) {
    if (!RE2::PartialMatch(name, envNamePattern())) continue;
    if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) continue;
    out.push_back(name + "=" + value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> ParseAgentToolRef(std::string_view ref) {
  constexpr std::string_view prefix = "agent:";
  auto t = base::TrimSpaceView(ref);
  if (!base::HasPrefix(t, prefix)) return std::nullopt;
  auto rest = base::TrimSpace(t.substr(prefix.size()));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace agentrun
