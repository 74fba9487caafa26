#include "orvelmaster/orchestrator/credentials.h"

#include <set>

#include "base/text.h"
#include "manifest/manifest.h"
#include "qel/flow/flow_groups.h"

namespace orvelmaster::orchestrator {

std::vector<std::string> CredentialInputNames(const std::vector<std::string>& refs, const AgentResolver& resolve) {
  std::vector<std::string> agents;
  for (const auto& ref : refs) {
    auto member = qel::ParseMemberRef(ref);
    if (!member.IsFlow()) {
      agents.push_back(ref);
      continue;
    }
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

}  // namespace orvelmaster::orchestrator
