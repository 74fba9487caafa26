// Helpers shared by the flow files (and their tests): the plain chain's
// planning, the converter bridges, the looping and nested runners, and the
// row runners they all use. Callers outside this library use RunFlow
// (qel/qel.h) or runFlowWith (flow.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentrun/flow_strategy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "converters/converters.h"
#include "qel/flow/flow.h"
#include "qel/library/library.h"
#include "qel/run/run_options.h"

namespace qel {

// The plain chain (flow.cc).

// A member's media from its manifest; both sides empty without one.
converters::MemberMedia memberMedia(const InstalledAgent& agent);
// The chain of the agents with converter steps between mismatched media.
base::Result<std::vector<converters::Step>> planConvertedChain(const std::vector<InstalledAgent>& agents);

// Converter bridges (looping and nested flows).

// The converters that turn `from`'s output medium into `to`'s input
// medium; none when they chain as they are.
base::Result<std::vector<converters::Converter>> bridgePair(const converters::MemberMedia& from,
                                                            const converters::MemberMedia& to);
// Runs the converters in order on `input`, appending a row for each to
// `result` (whose OK and FailedAt are left to the caller). Progress events
// carry MemberOrder 0.
base::Result<base::Json> runBridge(const flowDeps& deps, const base::Context& ctx,
                                   const std::vector<converters::Converter>& converters, const base::Json& input,
                                   FlowResult& result, const RunOptions& opts);

// "qel: flow member raised": how a looping flow's turn reports a member's
// own failure to the turn loop; it never reaches a caller.
extern const base::Error errFlowMemberRaised;

// Runs a looping flow (Strategy.Loops) through the turn loop of
// flow_sequential.h: `agents` are the resolved `refs`, and every hand-over,
// the last member's back to the first included, is planned before the
// first turn.
FlowOutcome runFlowLooping(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                           const std::vector<InstalledAgent>& agents, const FlowMemberFunc& onMember,
                           const agentrun::FlowStrategy& strategy, const RunOptions& opts);

// Shared by the runners.

// `outer` with every event stamped with the member's reference and order;
// empty when `outer` is.
EventFunc stampEvents(const EventFunc& outer, const std::string& ref, int order);

// One member run as a runner starts it.
struct memberStart {
  std::string runRef;      // the agent to run
  std::string rowRef;      // its name in the row, its events and the member callback
  int order = 0;           // passed to the member callback and stamped on its events
  base::Json input;        // the member's Inputs
  bool withFiles = false;  // the flow's Files go along (its first agent only)
};

// Starts one member: calls `onMember` (when set) with (order, total,
// rowRef), runs the agent with the flow's options but for the member's
// Inputs, Files and stamped events, and appends its row (order rows + 1).
// A run error marks the row failed with the error's text and is returned
// as it is.
base::Result<RunResult> runMemberRow(const flowDeps& deps, const base::Context& ctx, memberStart member,
                                     const RunOptions& opts, const FlowMemberFunc& onMember, int total,
                                     FlowResult& result);

// Runs one converter and appends its row; emits its progress event with
// `eventOrder` first. The error is "qel: orvel master converter %q (%s): %w".
base::Result<base::Json> runConverterRow(const flowDeps& deps, const base::Context& ctx, const converters::Converter& c,
                                         const base::Json& input, FlowResult& result, const RunOptions& opts,
                                         int eventOrder);

// The object a member's result hands on: an empty object when absent.
base::Json resultObject(const std::optional<base::Json>& result);

// Hands a member's successful result on as `current`, its control block
// stripped; a terminate request is recorded in `res`. True when the flow
// ends there.
bool takeMemberResult(const std::optional<base::Json>& result, const std::string& ref, base::Json& current,
                      FlowResult& res);

// Inline groups (flow_groups.cc).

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
converters::MemberMedia memberBoundaryMedia(const std::string& ref, const std::vector<std::string>& agents,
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
