// The orvel-master toolbox of the console, and the texts of its proposals.
#include <set>
#include <utility>

#include "base/text.h"
#include "manifest/manifest.h"
#include "orvelmaster/orchestrator/credentials.h"
#include "qel/flow/flow_groups.h"
#include "qelconsole/master/master_internal.h"

namespace qelconsole {

namespace {

// Counted in bytes, not characters, and without the ellipsis, which takes three more.
constexpr size_t kMaxValueBytes = 300;

// The proposal's arguments as the run tools define them; a key of the
// wrong type stays empty.
struct runArgs {
  std::string ref;
  std::vector<std::string> refs;
  base::Json inputs;  // an object, or null
};

// Does not fail: text that is not a JSON object gives empty fields, and so does {"ref":5}. Entries
// of "refs" that are not strings are skipped and the others kept, so the titles and rows below
// need no error path.
runArgs decodeArgs(std::string_view argsJSON) {
  runArgs a;
  auto v = base::Parse(argsJSON);
  if (!v || !v->is_object()) return a;
  if (auto it = v->find("ref"); it != v->end() && it->is_string()) a.ref = it->get<std::string>();
  if (auto it = v->find("refs"); it != v->end() && it->is_array()) {
    for (const auto& r : *it)
      if (r.is_string()) a.refs.push_back(r.get<std::string>());
  }
  if (auto it = v->find("inputs"); it != v->end() && it->is_object()) a.inputs = *it;
  return a;
}

}  // namespace

std::string truncateValue(const base::Json& v) {
  // A string is taken directly, since encoding it would add quotes and escapes. Trimming comes
  // before measuring, so outer blanks do not use up the limit. The cut may keep fewer than 300
  // bytes: when a two-byte character straddles the limit, 299 remain.
  std::string s = v.is_string() ? v.get<std::string>() : base::Marshal(v);
  s = base::TrimSpace(s);
  if (s.size() <= kMaxValueBytes) return s;
  return std::string(base::CutUTF8(s, kMaxValueBytes)) + "\u2026";
}

std::string approvalDetail(std::string_view tool) {
  if (tool == "run_flow") return "Each agent's output feeds the next. Everything runs on this machine.";
  return "This runs on this machine, with the inputs shown.";
}

// An empty string for other tools. A new tool that runs agents needs a line here and in
// approvalTitle, or it gets the fallback of each.
std::string effectfulToolLabel(std::string_view tool) {
  if (tool == "run_agent") return "run an agent";
  if (tool == "run_flow") return "run several agents in order";
  return "";
}

// False when no proposal is waiting; otherwise the id alone decides.
bool isPending(const qel::ToolCall& call, const std::optional<orvelmaster::orchestrator::PendingApproval>& p) {
  return p && p->CallID == call.ID;
}

// A failed lookup is not reported: the title then shows the ref as the model wrote it, so a card
// can still be drawn for an agent that is not installed.
std::string masterHelpers::agentDisplayName(const std::string& ref) const {
  auto a = run.Resolve(ref);
  if (a) {
    std::string name = a->Manifest.Name();
    if (!name.empty()) return name;
  }
  return ref;
}

std::string masterHelpers::approvalTitle(std::string_view tool, std::string_view argsJSON) const {
  runArgs a = decodeArgs(argsJSON);
  if (tool == "run_flow") {
    if (a.refs.empty()) return "Run a chain of agents?";
    std::vector<std::string> names;
    for (const auto& r : a.refs) names.push_back(agentDisplayName(r));
    return "Run " + base::Join(names, " \u2192 ") + "?";
  }
  if (tool == "run_agent") {
    if (a.ref.empty()) return "Run an agent?";
    return "Run " + agentDisplayName(a.ref) + "?";
  }
  return "Run " + std::string(tool) + "?";
}

std::vector<approvalInput> masterHelpers::approvalInputs(std::string_view argsJSON) const {
  runArgs a = decodeArgs(argsJSON);
  std::vector<approvalInput> rows;
  // Returns before the withheld names are looked up, which would be wasted work with no rows to
  // filter.
  if (!a.inputs.is_object() || a.inputs.empty()) return rows;
  std::vector<std::string> refs = a.refs;
  // Both fields count, so the credentials of any agent named in either one are withheld.
  if (!a.ref.empty()) refs.push_back(a.ref);
  // What the run will not take from the model is not shown either.
  auto hidden = orvelmaster::orchestrator::WithheldInputNames(runVault(), refs);
  // The object's keys come in byte order.
  for (const auto& [k, v] : a.inputs.items()) {
    if (std::find(hidden.begin(), hidden.end(), k) != hidden.end()) continue;
    rows.push_back({k, truncateValue(v)});
  }
  return rows;
}

std::vector<std::string> masterHelpers::declaredSecretLabels(const std::vector<std::string>& refs) const {
  return orvelmaster::orchestrator::CredentialInputNames(refs, run.Resolve);
}

// The card's rows and the run's options are both built from these three sources. Keep it that way,
// so that the inputs shown and the inputs passed on follow the same rules.
orvelmaster::orchestrator::RunVault masterHelpers::runVault() const {
  return {.Resolve = run.Resolve, .Keys = vault.VaultResolve, .RunEnv = vault.VaultRunEnv};
}

base::Result<qel::RunOptions> masterHelpers::masterRunOptions(const std::vector<std::string>& refs,
                                                              const std::optional<base::Json>& inputs,
                                                              const qel::EventFunc& onEvent) const {
  return orvelmaster::orchestrator::ProposedRunOptions(runVault(), refs, inputs, onEvent);
}

orvelmaster::orchestrator::Toolbox masterHelpers::masterToolbox() const {
  using orvelmaster::orchestrator::AgentSummary;
  orvelmaster::orchestrator::Toolbox tb;
  // The functions below keep this pointer, so the dependencies behind it must outlive the toolbox.
  const RunDeps* d = &run;
  // A copy, because the toolbox may outlive the helpers it was made from; capturing `this` would
  // then leave RunAgent and RunChain with a dangling pointer.
  masterHelpers self = *this;
  tb.ListAgents = [d](const base::Context&) -> base::Result<std::vector<AgentSummary>> {
    ORVEL_ASSIGN_OR_RETURN(auto agents, d->ListInstalled());
    std::vector<AgentSummary> out;
    for (const auto& a : agents) {
      AgentSummary s;
      // The model is given the agent's id as its ref, and that id comes back in RunAgent and
      // RunChain, so Resolve has to accept it.
      s.Ref = a.Manifest.AgentID;
      s.Name = a.Manifest.Name();
      // An agent without a spec is still listed, with its inputs and outputs left unset.
      if (a.Spec) {
        s.Inputs = a.Spec->Inputs.Encode();
        s.Outputs = a.Spec->Outputs.Encode();
      }
      out.push_back(std::move(s));
    }
    return out;
  };
  tb.RunAgent = [d, self](const base::Context& ctx, const std::string& ref, const std::optional<base::Json>& inputs,
                          const qel::EventFunc& onEvent) -> base::Result<qel::RunResult> {
    // The agent the model names is found first: one never found is not
    // installed, one that goes before its run was removed.
    ORVEL_ASSIGN_OR_RETURN(auto agent, d->Resolve(ref));
    ORVEL_ASSIGN_OR_RETURN(auto opts, self.masterRunOptions({ref}, inputs, onEvent));
    // The message uses the ref from the manifest found above, which reads better than an id the
    // model may have passed.
    return toldAsRemoved(d->Run(ctx, ref, opts), agent.Manifest.Ref);
  };
  tb.RunChain = [d, self](const base::Context& ctx, const std::vector<std::string>& refs,
                          const std::optional<base::Json>& inputs,
                          const qel::EventFunc& onEvent) -> base::Result<qel::FlowResult> {
    // The chain's agents are not looked up one by one first, so an agent that is missing is
    // reported in RunFlow's own words.
    ORVEL_ASSIGN_OR_RETURN(auto opts, self.masterRunOptions(refs, inputs, onEvent));
    auto outcome = d->RunFlow(ctx, refs, opts, nullptr);
    // The outcome carries error and result side by side; the error is checked first and turns the
    // whole call into a failure.
    if (outcome.Err) return base::Fail(outcome.Err);
    return outcome.Result;
  };
  return tb;
}

orvelmaster::orchestrator::Orchestrator masterHelpers::orchestrator() const {
  orvelmaster::orchestrator::Orchestrator o;
  o.Chat = master.MasterLLM;
  o.Toolbox = masterToolbox();
  o.MaxRounds = 0;
  return o;
}

}  // namespace qelconsole
