// Inline flow groups: a member written "flow:a+b" runs its agents as a
// chain of its own and takes part in the outer flow as one member. One
// level only; saved flows cannot be named, since this machine keeps no
// registry of them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/flow/flow.h"

namespace qel {

inline constexpr std::string_view MemberKindFlow = "flow";
inline constexpr std::string_view MemberKindWorkflow = "workflow";

// A member reference as written in a flow.
struct FlowMemberRef {
  std::string Kind;  // "flow" for an inline group, "workflow" for an agent
  std::string Ref;   // the trimmed reference (after "flow:" for a group)

  bool IsFlow() const { return Kind == MemberKindFlow; }
  bool operator==(const FlowMemberRef&) const = default;
};

// Trims the reference; "flow:" (exactly, lower case) at its start makes a
// group whose rest, trimmed, is the reference.
FlowMemberRef ParseMemberRef(std::string_view ref);

// One member of the outer flow.
struct localMember {
  std::string Ref;                  // a group: the entry as written; an agent: trimmed
  std::vector<std::string> Agents;  // the agent references, in order
  bool IsGroup = false;             // more than one agent
};

// Parses the flow's references; the first bad entry fails the whole list.
base::Result<std::vector<localMember>> parseLocalMembers(const std::vector<std::string>& refs);

// Every agent reference of the members, groups expanded, in order.
std::vector<std::string> flattenMembers(const std::vector<localMember>& members);
bool hasGroup(const std::vector<localMember>& members);

// The label of a group's agent in rows, events and the member callback:
// the group's Ref, " › ", the agent's reference.
std::string groupAgentLabel(const std::string& groupRef, const std::string& agentRef);

// The input medium of the member's first agent and the output medium of its
// last; an agent without a manifest, or not found, reads as text.
orvelmaster::MemberMedia memberBoundaryMedia(const std::string& ref, const std::vector<std::string>& agents,
                                             const std::map<std::string, InstalledAgent>& byRef);

// Runs a flow that holds at least one group, once through. `agents` are the
// resolved agents in flattened order.
FlowOutcome runFlowNested(const flowDeps& deps, const base::Context& ctx, const std::vector<localMember>& members,
                          const std::vector<InstalledAgent>& agents, const FlowMemberFunc& onMember,
                          const RunOptions& opts);

// Runs one group on `input`, appending its rows to `result`; returns the
// output of its last agent that ran. `opts.Files` go to its first agent
// only (the caller clears them unless the group is the flow's first
// member). `totalMembers` is the outer flow's member count, passed to the
// member callback.
base::Result<base::Json> runLocalGroup(const flowDeps& deps, const base::Context& ctx, const std::string& groupRef,
                                       const std::vector<std::string>& agents, const base::Json& input,
                                       FlowResult& result, const RunOptions& opts, const FlowMemberFunc& onMember,
                                       int totalMembers);

}  // namespace qel
