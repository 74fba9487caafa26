/*
 * Keeps credentials in a proposed run under the vault's control. The agents behind the references
 * give the declared credential names; the vault's keys and run environment become the run's Vars,
 * and the model's inputs lose those names before they become Inputs.
 */
#include "orvelmaster/orchestrator/credentials.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "manifest/manifest.h"
#include "qel/flow/flow_groups.h"
#include "qellog/qellog.h"

namespace orvelmaster::orchestrator {

namespace {

// The declared credential names and the names of `env`, each once, in
// byte order.
std::vector<std::string> withheld(std::vector<std::string> names, const std::map<std::string, std::string>& env) {
  std::set<std::string> all(names.begin(), names.end());
  for (const auto& [name, value] : env) all.insert(name);
  return {all.begin(), all.end()};
}

}  // namespace

std::vector<std::string> CredentialInputNames(const std::vector<std::string>& refs, const AgentResolver& resolve) {
  std::vector<std::string> agents;
  for (const auto& ref : refs) {
    auto member = qel::ParseMemberRef(ref);
    if (!member.IsFlow()) {
      agents.push_back(ref);
      continue;
    }
    // "flow:a + b" gives the agents "a" and "b", trimmed and looked up one by one.
    for (const auto& part : base::Split(member.Ref, "+")) agents.push_back(base::TrimSpace(part));
  }
  std::set<std::string> names;
  for (const auto& ref : agents) {
    auto agent = resolve(ref);
    if (!agent || !agent->Spec) continue;
    for (const auto& [name, prop] : agent->Spec->Inputs.Properties)
      if (manifest::IsCredentialResource(prop.Resource)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> WithheldInputNames(const RunVault& vault, const std::vector<std::string>& refs) {
  auto env = vault.RunEnv();
  // A failed RunEnv counts as empty here, as it does in ProposedRunOptions, so both withhold by
  // the same rule.
  return withheld(CredentialInputNames(refs, vault.Resolve), env ? *env : std::map<std::string, std::string>{});
}

std::optional<base::Json> WithoutCredentials(const std::optional<base::Json>& inputs,
                                             const std::vector<std::string>& names) {
  if (names.empty() || !inputs || !inputs->is_object() || inputs->empty()) return inputs;
  base::Json out = base::Json::object();
  for (const auto& [k, v] : inputs->items()) {
    if (std::find(names.begin(), names.end(), k) != names.end()) {
      // Logs the name alone; the value may be a secret.
      qellog::Printf("master: dropped credential-shaped input {} supplied by the model", base::Quote(k));
      continue;
    }
    out[k] = v;
  }
  return out;
}

base::Result<qel::RunOptions> ProposedRunOptions(const RunVault& vault, const std::vector<std::string>& refs,
                                                 const std::optional<base::Json>& modelInputs,
                                                 const qel::EventFunc& onEvent) {
  auto names = CredentialInputNames(refs, vault.Resolve);
  std::map<std::string, std::string> bindings;
  // With no credentials declared the vault isn't asked for keys, so its failure can't stop such a
  // run.
  if (!names.empty()) {
    ORVEL_ASSIGN_OR_RETURN(bindings, vault.Keys(names));
  }
  std::map<std::string, std::string> env;
  if (auto got = vault.RunEnv()) env = std::move(*got);
  // try_emplace leaves an existing entry alone, so a key bound above wins over an environment
  // variable of the same name.
  for (const auto& [k, v] : env) bindings.try_emplace(k, v);
  qel::RunOptions opts;
  // Withholds all declared names, including those without a key, so the model can't fill the gap.
  opts.Inputs = WithoutCredentials(modelInputs, withheld(std::move(names), env));
  opts.Vars = std::move(bindings);
  opts.OnEvent = onEvent;
  return opts;
}

}  // namespace orvelmaster::orchestrator
