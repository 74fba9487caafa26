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
#include "converters/converters.h"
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

// RunFlow (qel/qel.h) with the given dependencies: what the umbrella and
// the tests call. Every member is resolved and checked (RunBlock) before
// anything runs; fewer than two references, a bad group, a member that
// does not resolve or is blocked, and members whose media no converter
// chain joins end the flow there with Err set and no rows. Later errors (a
// run error, a failed converter, a group's inner hand-over, the end of
// `ctx`) leave the rows so far. `deps` and the callbacks are only used
// during the call.
FlowOutcome runFlowWith(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                        const RunOptions& opts, const FlowMemberFunc& onMember);

}  // namespace qel
