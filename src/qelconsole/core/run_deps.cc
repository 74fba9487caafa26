// The defaults of the run dependencies: the core's own operations.
#include "qelconsole/core/run_deps.h"

#include "qel/qel.h"

namespace qelconsole {

void fillRunDefaults(RunDeps& d) {
  using Ctx = base::Context;
  orDefault(d.ListInstalled, [] { return qel::ListInstalledShared(); });
  // This default and the others only pass their arguments on, in the order that RunDeps declares
  // them.
  orDefault(d.Resolve, [](const std::string& ref) { return qel::ResolveInstalled(ref); });
  orDefault(d.Run,
            [](const Ctx& ctx, const std::string& ref, const qel::RunOptions& o) { return qel::Run(ctx, ref, o); });
  orDefault(d.RunFlow, [](const Ctx& ctx, const std::vector<std::string>& refs, const qel::RunOptions& o,
                          const qel::FlowMemberFunc& progress) { return qel::RunFlow(ctx, refs, o, progress); });
  orDefault(d.RunFolder, [](const Ctx& ctx, const std::string& dir, const qel::RunOptions& o) {
    return qel::RunFolder(ctx, dir, o);
  });
}

base::Result<qel::RunResult> toldAsRemoved(base::Result<qel::RunResult> res, std::string_view ref) {
  // Only a failed result has an error to read, so the test of res comes first. The new error is
  // built from ref alone: the text of the old one is dropped, not wrapped.
  if (!res && res.error().Is(qel::ErrNotInstalled)) return base::Fail(qel::RemovedWhileStarting(ref));
  return res;
}

}  // namespace qelconsole
