// The core's real dependencies, in one place.
#include "qel/mcp/dispatcher.h"
#include "qel/qel.h"
#include "qel/qel_internal.h"

namespace qel {

// The dispatcher is built on the first call, which C++ makes thread-safe, and every later run
// shares that one instance.
runDeps defaultRunDeps() {
  // Each run gets a tool dispatcher when the user has MCP servers.
  static const auto tools = std::make_shared<const mcpToolDispatcher>();
  return runDeps{tools};
}

base::Result<RunResult> Run(const base::Context& ctx, const std::string& ref, const RunOptions& opts) {
  return runInstalled(defaultRunDeps(), ctx, ref, opts);
}

base::Result<RunResult> RunFolder(const base::Context& ctx, const std::string& dir, const RunOptions& opts) {
  return runFolder(defaultRunDeps(), ctx, dir, opts);
}

// Members run through Run, so each gets the same dependencies as an agent run on its own. The
// converter executor is likewise one shared instance.
flowDeps defaultFlowDeps() {
  static const auto executor = std::make_shared<const aiConverterExecutor>();
  flowDeps d;
  d.run = [](const base::Context& ctx, const std::string& ref, const RunOptions& opts) { return Run(ctx, ref, opts); };
  d.resolve = [](std::string_view ref) { return ResolveInstalled(ref); };
  d.executor = executor;
  return d;
}

FlowOutcome RunFlow(const base::Context& ctx, const std::vector<std::string>& refs, const RunOptions& opts,
                    const FlowMemberFunc& onMember) {
  // The temporary dependencies live until the call returns, which is as long as the flow uses
  // them.
  return runFlowWith(defaultFlowDeps(), ctx, refs, opts, onMember);
}

}  // namespace qel
