/*
 * Parses member references and runs flows in which some members are groups of agents.
 * parseLocalMembers turns each reference into a member with its agent list, and flattenMembers
 * gives the agents in the order they are resolved. runFlowNested then walks the members, bridging
 * media between neighbours and passing one JSON value along; runLocalGroup does the same within a
 * group. Both add to a single FlowResult, so rows, callback orders and failure positions share one
 * numbering across groups.
 */
#include "qel/flow/flow_groups.h"

#include "agentrun/envelope.h"
#include "base/text.h"
#include "qel/flow/flow_internal.h"

namespace qel {

namespace {

constexpr std::string_view kFlowPrefix = "flow:";

}  // namespace

// "  flow: a+b " gives kind flow and reference "a+b", while "Flow:a+b" is taken as an agent's name
// because the prefix match is case-sensitive.
FlowMemberRef ParseMemberRef(std::string_view ref) {
  std::string t = base::TrimSpace(ref);
  if (base::HasPrefix(t, kFlowPrefix))
    return {std::string(MemberKindFlow), base::TrimSpace(std::string_view(t).substr(kFlowPrefix.size()))};
  return {std::string(MemberKindWorkflow), t};
}

// Stops at the first bad entry, so its error is the one reported. A plain member becomes a list of
// one agent, which lets later code treat both kinds alike.
base::Result<std::vector<localMember>> parseLocalMembers(const std::vector<std::string>& refs) {
  std::vector<localMember> members;
  for (const auto& entry : refs) {
    auto parsed = ParseMemberRef(entry);
    if (!parsed.IsFlow()) {
      if (parsed.Ref.empty()) return base::Fail(base::Errorf("qel: empty member in the flow"));
      members.push_back({parsed.Ref, {parsed.Ref}, false});
      continue;
    }
    std::vector<std::string> parts;
    // Blank parts are dropped, so "flow:c++d" means c and d, and "flow: + " ends up with no agents
    // at all.
    for (const auto& p : base::Split(parsed.Ref, "+")) {
      std::string part = base::TrimSpace(p);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    if (parts.empty())
      return base::Fail(base::Errorf("qel: {} names no agents — a nested flow is written {}agent1{}agent2",
                                     base::Quote(entry), kFlowPrefix, "+"));
    if (parts.size() == 1)
      return base::Fail(base::Errorf(
          "qel: {} looks like a saved flow id, which this machine has no registry for. Spell the sub-flow out "
          "inline instead: {}{}{}other-agent",
          base::Quote(entry), kFlowPrefix, parts[0], "+"));
    // Each part is tested after trimming, so a nested prefix is found behind spaces too.
    for (const auto& part : parts) {
      if (base::HasPrefix(part, kFlowPrefix))
        return base::Fail(
            base::Errorf("qel: {} nests a flow inside a flow; the local form supports one level", base::Quote(entry)));
    }
    // The group keeps its text exactly as written, spaces included, since that text labels its
    // rows; a plain reference is kept trimmed.
    members.push_back({entry, std::move(parts), true});
  }
  return members;
}

// The order matters: runFlowNested pairs this list by index with the agents that were resolved
// from it.
std::vector<std::string> flattenMembers(const std::vector<localMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.insert(out.end(), m.Agents.begin(), m.Agents.end());
  return out;
}

bool hasGroup(const std::vector<localMember>& members) {
  for (const auto& m : members)
    if (m.IsGroup) return true;
  return false;
}

std::string groupAgentLabel(const std::string& groupRef, const std::string& agentRef) {
  return groupRef + " › " + agentRef;
}

// Seen from outside, a group takes what its first agent takes and gives what its last agent gives.
// With a reading text and giving an image, and b turning text into text, the group is text to
// text; the image between them is the group's own affair. A reference not in the map leaves its
// side at the default.
converters::MemberMedia memberBoundaryMedia(const std::string& /*ref*/, const std::vector<std::string>& agents,
                                            const std::map<std::string, InstalledAgent>& byRef) {
  converters::MemberMedia media;
  if (agents.empty()) return media;
  if (auto it = byRef.find(agents.front()); it != byRef.end()) media.Input = memberMedia(it->second).Input;
  if (auto it = byRef.find(agents.back()); it != byRef.end()) media.Output = memberMedia(it->second).Output;
  return media;
}

FlowOutcome runFlowNested(const flowDeps& deps, const base::Context& ctx, const std::vector<localMember>& members,
                          const std::vector<InstalledAgent>& agents, const FlowMemberFunc& onMember,
                          const RunOptions& opts) {
  std::map<std::string, InstalledAgent> byRef;
  auto flat = flattenMembers(members);
  // An agent named twice keeps its first entry, as emplace does not overwrite.
  for (size_t i = 0; i < flat.size() && i < agents.size(); i++) byRef.emplace(flat[i], agents[i]);

  // The top-level hand-overs are checked before anything runs; those inside
  // a group when its turn comes.
  std::vector<converters::MemberMedia> media;
  for (const auto& m : members) media.push_back(memberBoundaryMedia(m.Ref, m.Agents, byRef));
  // Written as j + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t j = 0; j + 1 < members.size(); j++) {
    auto b = bridgePair(media[j], media[j + 1]);
    if (!b)
      return {{},
              base::Wrap(b.error(), "qel: member {} ({}) cannot hand its output to member {} ({})", j + 1,
                         members[j].Ref, j + 2, members[j + 1].Ref)};
  }

  FlowOutcome out;
  FlowResult& res = out.Result;
  res.OK = true;
  // Takes the row count as the position, so the failing step's row must be in place first. A
  // failure without a row, such as a group whose agents cannot be joined, reports the last row
  // that ran.
  auto fail = [&out, &res](base::Error err) {
    res.OK = false;
    res.FailedAt = static_cast<int>(res.Members.size());
    out.Err = std::move(err);
  };
  base::Json current = resultObject(opts.Inputs);
  const int total = static_cast<int>(members.size());
  for (size_t j = 0; j < members.size(); j++) {
    const auto& m = members[j];
    if (j > 0) {
      auto b = bridgePair(media[j - 1], media[j]);
      if (!b) {
        fail(b.error());
        return out;
      }
      if (!b->empty()) {
        // The converted value has to replace current before the member starts, or the member would
        // get a medium it does not take.
        auto bridged = runBridge(deps, ctx, *b, current, res, opts);
        if (!bridged) {
          fail(bridged.error());
          return out;
        }
        current = std::move(*bridged);
      }
    }
    if (m.IsGroup) {
      // The attachments belong to the flow's first agent, which is this
      // group's first agent when the group comes first.
      RunOptions groupOpts = opts;
      // runLocalGroup gives the files to its own first agent, so without this a later group would
      // receive them again.
      if (j > 0) groupOpts.Files.clear();
      auto g = runLocalGroup(deps, ctx, m.Ref, m.Agents, current, res, groupOpts, onMember, total);
      if (!g) {
        fail(g.error());
        return out;
      }
      // The group has already stripped the control part, so nothing in its output can end the
      // outer flow.
      current = std::move(*g);
      continue;
    }
    const std::string& ref = m.Ref;
    // The order is the next row number, not the member's position. In x, flow:a+b, y the last
    // member is called with order 4 of total 3.
    const int order = static_cast<int>(res.Members.size()) + 1;
    auto r = runMemberRow(deps, ctx, {ref, ref, order, current, j == 0}, opts, onMember, total, res);
    if (!r) {
      fail(base::Wrap(r.error(), "qel: flow member {} ({})", j + 1, ref));
      return out;
    }
    if (!r->OK) {
      // The empty error marks this as the agent's own failure: OK is false and FailedAt is set,
      // but Err stays empty.
      fail(base::Error());
      res.Output = r->Result;
      return out;
    }
    if (takeMemberResult(r->Result, ref, current, res)) break;
  }
  res.Output = std::move(current);
  return out;
}

// Returns the last agent's output as the group's output. Inside a group an agent that reports
// failure becomes an error, unlike a plain member, so the outer flow ends with Err set. Rows added
// before a failure stay in result.
base::Result<base::Json> runLocalGroup(const flowDeps& deps, const base::Context& ctx, const std::string& groupRef,
                                       const std::vector<std::string>& agents, const base::Json& input,
                                       FlowResult& result, const RunOptions& opts, const FlowMemberFunc& onMember,
                                       int totalMembers) {
  base::Json current = input.is_null() ? base::Json::object() : input;
  std::vector<InstalledAgent> resolved;
  // The agents are looked up and checked again here, so one that became blocked or unavailable
  // since the flow began stops the group before any of its agents run.
  for (const auto& ref : agents) {
    auto agent = deps.resolve(ref);
    if (!agent) return base::Fail(agent.error());
    ORVEL_TRY(agent->Manifest.RunBlock());
    resolved.push_back(std::move(*agent));
  }
  auto plan = planConvertedChain(resolved);
  if (!plan) return base::Fail(base::Wrap(plan.error(), "qel: nested flow {}", base::Quote(groupRef)));
  bool filesGiven = false;
  for (const auto& step : *plan) {
    if (step.IsConverter()) {
      auto b = runBridge(deps, ctx, {*step.Converter}, current, result, opts);
      if (!b) return base::Fail(base::Wrap(b.error(), "qel: nested flow {}", base::Quote(groupRef)));
      current = std::move(*b);
      continue;
    }
    const std::string& agentRef = agents[step.Member];
    std::string label = groupAgentLabel(groupRef, agentRef);
    const int order = static_cast<int>(result.Members.size()) + 1;
    auto r =
        runMemberRow(deps, ctx, {agentRef, label, order, current, !filesGiven}, opts, onMember, totalMembers, result);
    // Set after the first agent rather than the first step, so a converter would not use up the
    // attachments.
    filesGiven = true;
    if (!r) return base::Fail(base::Wrap(r.error(), "qel: nested flow {} member {}", base::Quote(groupRef), agentRef));
    if (!r->OK)
      return base::Fail(
          base::Errorf("qel: nested flow {} member {} failed: {}", base::Quote(groupRef), agentRef, r->Error));
    // takeMemberResult is not used here because it would mark the whole flow as terminated.
    base::Json out = resultObject(r->Result);
    auto control = agentrun::ControlFromOutput(out);
    current = agentrun::StripControl(out);
    // A terminating agent ends its group only; the outer flow goes on.
    if (control && control->Terminate) return current;
  }
  return current;
}

}  // namespace qel
