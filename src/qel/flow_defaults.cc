// The flows' real dependencies. Kept apart from the runners so that code
// which drives the runners with dependencies of its own does not pull in
// the agent runner.
#include "qel/flow.h"
#include "qel/runner.h"

namespace qel {

std::shared_ptr<const converterExecutor> defaultConverterExecutor = std::make_shared<aiConverterExecutor>();

flowDeps defaultFlowDeps() {
  flowDeps d;
  d.run = [](const base::Context& ctx, const std::string& ref, const RunOptions& opts) { return Run(ctx, ref, opts); };
  d.resolve = [](std::string_view ref) { return ResolveInstalled(ref); };
  d.executor = defaultConverterExecutor;
  return d;
}

FlowOutcome RunFlow(const base::Context& ctx, const std::vector<std::string>& refs, const RunOptions& opts,
                    const FlowMemberFunc& onMember) {
  return runFlowWith(defaultFlowDeps(), ctx, refs, opts, onMember);
}

}  // namespace qel
