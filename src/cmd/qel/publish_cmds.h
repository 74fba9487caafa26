// The publishing commands' parts that tests reach.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace agentspec {
struct Package;
}

namespace qelcli {

// An agent name made from a folder name: trimmed and lower-cased, every
// run of characters other than a-z, 0-9 and "-" made one "-", "-" removed
// at both ends; "my-agent" when nothing is left; "a" in front when it does
// not start with a letter; at most 64 characters (dashes at the ends of
// the cut removed again). The result always matches agentNamePattern.
std::string slugify(std::string_view text);

// Whether a name is an agent name: "^[a-z][a-z0-9-]{0,63}$".
bool validAgentName(std::string_view name);

// The absolute form of a path, or the path unchanged when it cannot be
// made absolute.
std::string mustAbs(std::string_view path);

// What a push would publish: the agent, its entry, the bundle with its
// files, the inputs and the MCP servers it declares.
void printPushPlan(std::FILE* out, const agentspec::Package& pkg);

}  // namespace qelcli
