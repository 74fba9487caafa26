// Flows: two or more installed agents run one after another on this
// machine, each member receiving the previous member's output as its input,
// with converter steps wherever one member's output medium differs from
// the next member's input medium.
//
// RunFlow is the one entry point for every kind of flow: the plain chain
// (here), looping flows (agentrun/flow_sequential.h, flow_loop.cc) and flows with
// inline groups (flow_groups.h). A flow runs its steps one at a time on the
// caller's task and holds no lock of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentrun/flow_strategy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "orvelmaster/converters.h"
#include "qel/flow/converter.h"
#include "qel/library/library.h"
#include "qel/run/run_options.h"

namespace qel {

// One row of a flow result: a member run or a converter step.
struct FlowMemberResult {
  int Order = 0;                     // "order": 1-based position among the rows
  std::string Ref;                   // "ref": the reference, "orvel-master:<id>" or a group label
  bool OK = false;                   // "ok"
  std::optional<base::Json> Result;  // "result": always written, null when absent
  std::string Error;                 // "error": left out when empty
};

// The outcome of a flow.
struct FlowResult {
  std::vector<FlowMemberResult> Members;  // "members": null when nothing ran
  bool OK = false;                        // "ok"
  std::optional<base::Json> Output;       // "output": left out when absent or empty
  int FailedAt = 0;                       // "failed_at": the row count when the flow failed
  bool Terminated = false;                // "terminated"
  std::string TerminatedBy;               // "terminated_by"
  std::string TerminateReason;            // "terminate_reason"
  int TurnsUsed = 0;                      // "turns_used": looping flows
  std::string CompletionReason;           // "completion_reason": looping flows
};

base::OrderedJson FlowMemberResultJson(const FlowMemberResult& m);
base::OrderedJson FlowResultJson(const FlowResult& r);

// What a flow call gives back: the result record, filled as far as the flow
// got, and the error that ended it (empty when none). A member's own
// failure is no error: Result.OK is false and Err is empty.
struct FlowOutcome {
  FlowResult Result;
  base::Error Err;
};

// Called on the flow's task just before a member run starts (never for a
// converter step): (order, total, reference). In a plain chain order runs
// from 1 to the number of references, which is total.
using FlowMemberFunc = std::function<void(int order, int total, const std::string& ref)>;

// What the flows call out to. RunFlow (qel/qel.h) fills it with Run,
// ResolveInstalled and the model-backed converter executor; tests hand in
// their own. Every field must be set.
struct flowDeps {
  std::function<base::Result<RunResult>(const base::Context&, const std::string&, const RunOptions&)> run;
  std::function<base::Result<InstalledAgent>(std::string_view)> resolve;
  std::shared_ptr<const converterExecutor> executor;
};

// RunFlow (qel/qel.h) with the given dependencies.
FlowOutcome runFlowWith(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                        const RunOptions& opts, const FlowMemberFunc& onMember);

// A member's media from its manifest; both sides empty without one.
orvelmaster::MemberMedia memberMedia(const InstalledAgent& agent);
// The chain of the agents with converter steps between mismatched media.
base::Result<std::vector<orvelmaster::Step>> planConvertedChain(const std::vector<InstalledAgent>& agents);

// Converter bridges (looping and nested flows).

// The converters that turn `from`'s output medium into `to`'s input
// medium; none when they chain as they are.
base::Result<std::vector<orvelmaster::Converter>> bridgePair(const orvelmaster::MemberMedia& from,
                                                             const orvelmaster::MemberMedia& to);
// Runs the converters in order on `input`, appending a row for each to
// `result` (whose OK and FailedAt are left to the caller). Progress events
// carry MemberOrder 0.
base::Result<base::Json> runBridge(const flowDeps& deps, const base::Context& ctx,
                                   const std::vector<orvelmaster::Converter>& converters, const base::Json& input,
                                   FlowResult& result, const RunOptions& opts);

// "qel: flow member raised": how a looping flow's turn reports a member's
// own failure to the turn loop; it never reaches a caller.
extern const base::Error errFlowMemberRaised;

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
base::Result<base::Json> runConverterRow(const flowDeps& deps, const base::Context& ctx,
                                         const orvelmaster::Converter& c, const base::Json& input, FlowResult& result,
                                         const RunOptions& opts, int eventOrder);

// The object a member's result hands on: an empty object when absent.
base::Json resultObject(const std::optional<base::Json>& result);

// Hands a member's successful result on as `current`, its control block
// stripped; a terminate request is recorded in `res`. True when the flow
// ends there.
bool takeMemberResult(const std::optional<base::Json>& result, const std::string& ref, base::Json& current,
                      FlowResult& res);

}  // namespace qel
