// Running an agent folder under development.
#include "agentrun/bundle.h"
#include "agentspec/agentspec.h"
#include "qel/run/runner.h"
#include "qel/run/runner_internal.h"

namespace qel {

base::Result<RunResult> runFolder(const runDeps& deps, const base::Context& ctx, const std::string& dir,
                                  const RunOptions& opts) {
  // The run needs the files only: they are checked as packing would check
  // them, so a folder that could not be published does not run either,
  // but no archive is made.
  auto pkg = agentspec::LoadDir(dir, agentspec::Bundling::kCheckOnly);
  if (!pkg) return base::Fail(pkg.error());

  base::Json step = stepConfigOf(pkg->SourceFiles);
  if (!pkg->EntryFile.empty()) step["entry"] = pkg->EntryFile;
  if (agentspec::UsesAdapter(pkg->AgentSpec)) {
    step["runtime"] = pkg->AgentSpec.Adapter;
    step["adapter_target"] = pkg->AgentSpec.AdapterTarget;
  }
  auto bundle = agentrun::ResolveBundle(step);
  if (!bundle) return base::Fail(base::Wrap(bundle.error(), "qel"));

  auto work = devWorkDir(dir);
  if (!work) return base::Fail(work.error());
  return executeLocal(deps, ctx, *work, bundle->Files, bundle->Entry, opts);
}

}  // namespace qel
