// Running an installed agent by reference.
#include "agentrun/bundle.h"
#include "base/files.h"
#include "bundlestore/bundlestore.h"
#include "qel/library/library.h"
#include "qel/run/runner.h"
#include "qel/run/runner_internal.h"
#include "qel/store/store_client.h"

namespace qel {

base::Result<RunResult> runInstalled(const runDeps& deps, const base::Context& ctx, const std::string& ref,
                                     const RunOptions& opts) {
  auto agent = ResolveInstalled(ref);
  if (!agent) return base::Fail(agent.error());
  ORVEL_TRY(agent->Manifest.RunBlock());

  // No bundle larger than a download may be is read (nor a FIFO or device
  // in its place); the unpacker's limits then apply to what was read.
  auto data =
      base::ReadFileLimit(base::JoinPath(agent->Dir, "bundle.tar.gz"), MaxBundleBytes, base::FileKind::kRegular);
  if (!data) return base::Fail(base::Wrap(data.error(), "qel: read installed bundle"));
  auto files = bundlestore::UnpackFiles(*data);
  if (!files) return base::Fail(base::Wrap(files.error(), "qel: installed bundle is not a valid archive"));

  base::Json step = stepConfigOf(*files);
  auto bundle = agentrun::ResolveBundle(step);
  if (!bundle) return base::Fail(base::Wrap(bundle.error(), "qel"));
  return executeLocal(deps, ctx, agent->Dir, bundle->Files, bundle->Entry, opts);
}

}  // namespace qel
