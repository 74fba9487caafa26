#include "agentrun/bindings.h"

#include <algorithm>

#include "agentrun/internal.h"
#include "base/text.h"

namespace agentrun {

// ^[A-Za-z_][A-Za-z0-9_]*$, matched by hand: it is asked on every run with
// bindings, where compiling a pattern on first use would cost more than
// the rest of building the environment.
bool validEnvName(std::string_view name) {
  if (name.empty() || isDigitChar(name[0])) return false;
  for (char c : name) {
    if (!isIdentChar(c)) return false;
  }
  return true;
}

std::vector<std::string> EnvEntries(const std::map<std::string, std::string>& bindings) {
  std::vector<std::string> out;
  for (const auto& [name, value] : bindings) {
    if (!validEnvName(name)) continue;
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
