// Which inputs of the agents that orvel-master proposes to run are
// credentials: the names the vault fills in and the approval card hides.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "qel/library/library.h"

namespace orvelmaster::orchestrator {

// Looks up one agent reference as a person or a model typed it; an error
// (or an agent without a staged manifest) makes the reference count for
// nothing.
using AgentResolver = std::function<base::Result<qel::InstalledAgent>(const std::string& ref)>;

// The names of the inputs that the agents behind `refs` declare with a
// credential resource kind, each once, in byte order. An inline group
// ("flow:a+b") counts with every agent in it, since they run with the
// flow's bindings too. References that `resolve` refuses, and agents
// without a manifest, are skipped.
std::vector<std::string> CredentialInputNames(const std::vector<std::string>& refs, const AgentResolver& resolve);

}  // namespace orvelmaster::orchestrator
