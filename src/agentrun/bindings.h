// Environment entries from a run's bindings, and agent references offered as
// tools.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentrun {

// "NAME=value" for each binding whose name is an environment name
// ([A-Za-z_][A-Za-z0-9_]*) and whose value holds no newline and no NUL byte,
// in byte order. Other bindings reach the agent only through the input
// object.
std::vector<std::string> EnvEntries(const std::map<std::string, std::string>& bindings);

// The agent reference of "agent:<ref>" (both trimmed), or nullopt when the
// text lacks the prefix or the reference is blank.
std::optional<std::string> ParseAgentToolRef(std::string_view ref);

}  // namespace agentrun
