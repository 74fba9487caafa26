// Credentials never come from the model. The model proposes runs of
// installed agents with inputs of its choosing; the credentials of those
// runs are the vault's alone. Which inputs are credentials, and the one
// assembly of a proposed run's options from the vault, which both owners of
// the orchestrator (the console's orvel-master page and the command line's
// master) use for their toolboxes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qel/library/library.h"
#include "qel/run/run_options.h"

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

// Where a proposed run's credentials come from; every field must be set.
struct RunVault {
  // The installed agents, for their declared credential inputs.
  AgentResolver Resolve;
  // The vault's keys of these names; a name without a key is absent.
  std::function<base::Result<std::map<std::string, std::string>>(const std::vector<std::string>& names)> Keys;
  // The variables the vault gives every run (its model endpoints).
  std::function<base::Result<std::map<std::string, std::string>>()> RunEnv;
};

// The inputs whose value the model may not supply for a run of `refs`:
// the declared credential inputs, and the names of the vault's run
// environment (an endpoint's address and key variables; none when the
// vault cannot give them). Each once, in byte order.
std::vector<std::string> WithheldInputNames(const RunVault& vault, const std::vector<std::string>& refs);

// `inputs` without the keys in `names`, each dropped key written to the
// debug log as "master: dropped credential-shaped input %q supplied by the
// model"; the same value when either is empty or `inputs` is no object.
std::optional<base::Json> WithoutCredentials(const std::optional<base::Json>& inputs,
                                             const std::vector<std::string>& names);

// The options of a run the model proposed (one agent, or a chain):
//  1. the vault's keys of the declared credential inputs are bound; a
//     vault that cannot give them fails the run before anything starts,
//     and a name without a key stays unbound;
//  2. the vault's run environment goes beside them, never over them; a
//     vault that cannot give it leaves the run without;
//  3. the model's inputs go without the withheld names (a declared
//     credential, or a name the run environment binds), so under every
//     such name the agent gets the vault's value or none, never the
//     model's.
// Every other option keeps its default; `onEvent` is the run's callback.
base::Result<qel::RunOptions> ProposedRunOptions(const RunVault& vault, const std::vector<std::string>& refs,
                                                 const std::optional<base::Json>& modelInputs,
                                                 const qel::EventFunc& onEvent);

}  // namespace orvelmaster::orchestrator
