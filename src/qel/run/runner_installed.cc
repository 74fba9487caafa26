// Running an installed agent by reference.
#include "agentrun/bundle.h"
#include "base/files.h"
#include "bundlestore/bundlestore.h"
#include "qel/library/library.h"
#include "qel/run/python_env_internal.h"
#include "qel/run/runner.h"
#include "qel/run/runner_internal.h"
#include "qel/store/store_client.h"

namespace qel {

base::Error RemovedWhileStarting(std::string_view ref) {
  return base::Errorf("qel: {} was removed while it was starting", ref);
}

base::Result<RunResult> runInstalled(const runDeps& deps, const base::Context& ctx, const std::string& ref,
                                     const RunOptions& opts) {
  auto agent = ResolveInstalled(ref);
  if (!agent) return base::Fail(agent.error());
  ORVEL_TRY(agent->Manifest.RunBlock());

  auto data = ReadInstalledBundle(*agent);
  if (!data && (data.error().Is(base::ErrNotExist) || data.error().Is(ErrBundleMismatch))) {
    // An upgrade, a removal, or a removal and a new install may have come
    // between the record and the bundle: the record is read once more and
    // the bundle read again from it (a new install's record can equal the
    // old one), and only a bundle that still does not match it is refused.
    auto again = ResolveInstalled(agent->Manifest.AgentID);
    if (!again || again->Dir != agent->Dir) return base::Fail(RemovedWhileStarting(agent->Manifest.Ref));
    agent = std::move(again);
    ORVEL_TRY(agent->Manifest.RunBlock());
    data = ReadInstalledBundle(*agent);
  }
  if (!data) return base::Fail(data.error());
  // The unpacker's limits apply to what was read.
  auto files = bundlestore::UnpackFiles(*data);
  if (!files) return base::Fail(base::Wrap(files.error(), "qel: installed bundle is not a valid archive"));

  base::Json step = stepConfigOf(*files);
  auto bundle = agentrun::ResolveBundle(step);
  if (!bundle) return base::Fail(base::Wrap(bundle.error(), "qel"));
  auto r = executeLocal(deps, ctx, agent->Dir, bundle->Files, bundle->Entry, opts);
  if (!r && r.error().Is(ErrWorkFolderRemoved)) return base::Fail(RemovedWhileStarting(agent->Manifest.Ref));
  return r;
}

}  // namespace qel
