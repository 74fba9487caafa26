// The core assembled: the operations that the command line and the console
// call, with the real implementations of every interface that the lower
// libraries take. Code that needs other dependencies (tests, a console
// test run) calls the lower libraries' *With / lower-case forms instead.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "qel/flow/flow.h"
#include "qel/run/runner.h"

namespace qel {

// Runs an installed agent by reference: resolve, run block, unpack, Python
// environment, tool dispatcher, process. Errors and ownership as
// runInstalled (runner.h); an agent's own failure is a result with OK false.
base::Result<RunResult> Run(const base::Context& ctx, const std::string& ref, const RunOptions& opts);
// Runs an agent folder under development; as runFolder (runner.h).
base::Result<RunResult> RunFolder(const base::Context& ctx, const std::string& dir, const RunOptions& opts);

// Runs a flow of installed agents. `opts.Inputs` is the first member's
// input; Vars, SkipDeps, Python, TimeoutMs, OnEvent and History apply to
// every member; Files go to the first agent only; Strategy.Loops selects a
// looping flow. `onMember` may be empty. Errors as runFlowWith (flow.h).
FlowOutcome RunFlow(const base::Context& ctx, const std::vector<std::string>& refs, const RunOptions& opts,
                    const FlowMemberFunc& onMember);

// The dependencies that Run, RunFolder and RunFlow use, as fresh values:
// a caller may replace a field and hand them to the lower-case forms. The
// converter executor is one shared instance.
runDeps defaultRunDeps();
flowDeps defaultFlowDeps();

}  // namespace qel
