// Running one agent on this machine: an installed agent by reference, or
// an agent folder under development. The assembled entry points Run and
// RunFolder are in qel/qel.h; this library offers the same runs with the
// dependencies passed in (runDeps), which the umbrella and the tests fill.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agentspec/agentspec.h"
#include "base/context.h"
#include "base/error.h"
#include "qel/run/run_options.h"
#include "qel/run/tool_dispatcher.h"

namespace qel {

// The process's time-out when RunOptions.TimeoutMs is 0 or less.
inline constexpr long long kDefaultRunTimeoutMs = 1800000;
// The largest attachment (RunOptions.Files) a run reads; a larger file
// fails the run before the process starts.
inline constexpr long long kMaxAttachmentBytes = 5242880;

// What a run calls out to beyond this library. Run and RunFolder (qel/qel.h)
// fill it with the real implementations; tests hand in their own.
struct runDeps {
  // Started for each run; none means the run gets no tool dispatcher.
  std::shared_ptr<const toolDispatcher> tools;
};

// Runs an installed agent (Run without the assembled dependencies). The
// reference is resolved as ResolveInstalled does and refused as RunBlock
// says; the bundle is read from the install folder, whose "venv" the run
// may create or refresh. The errors are those of a run that was not
// carried out: the install, its bundle ("qel: read installed bundle: %w"),
// the interpreter, an attachment, the tool dispatcher, a process that
// fails to start, exits non-zero ("qel: agent process exited %d: ...") or
// runs past its time-out ("qel: run timed out after %dms ..."), or output
// without a result envelope; an agent removed while the run started it
// fails with RemovedWhileStarting. An agent's own failure is a result
// with OK false. `deps` and `opts` are only used during the call, and no
// event reaches opts.OnEvent after it returns.
base::Result<RunResult> runInstalled(const runDeps& deps, const base::Context& ctx, const std::string& ref,
                                     const RunOptions& opts);
// The one line a run says when the agent it was starting (its reference
// `ref`) was removed: "qel: <ref> was removed while it was starting".
base::Error RemovedWhileStarting(std::string_view ref);
// Runs an agent folder (RunFolder without the assembled dependencies): the
// folder is loaded as agentspec::LoadDir does (its error returned as it
// is) and run from a work folder under "dev" in the home folder; otherwise
// as runInstalled. The folder itself is only read.
base::Result<RunResult> runFolder(const runDeps& deps, const base::Context& ctx, const std::string& dir,
                                  const RunOptions& opts);
// True when the trimmed path is not blank and holds an "agent.yaml" that
// is not a folder.
using agentspec::IsAgentFolder;

}  // namespace qel
