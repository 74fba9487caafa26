// The console's dependencies for running agents: the installed list, one
// agent, a flow, a Studio folder (defaults in run_deps.cc).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/flow/flow.h"
#include "qel/library/library.h"
#include "qel/run/run_options.h"
#include "qelconsole/core/deps_common.h"

namespace qelconsole {

struct RunDeps : depsNames {
  std::function<R<qel::InstalledList>()> ListInstalled;                   // qel::ListInstalledShared
  std::function<R<qel::InstalledAgent>(const std::string& ref)> Resolve;  // qel::ResolveInstalled
  std::function<R<qel::RunResult>(const Ctx&, const std::string& ref, const qel::RunOptions&)> Run;  // qel::Run
  // qel::RunFlow: the result as far as the flow got, and the error that
  // ended it.
  std::function<qel::FlowOutcome(const Ctx&, const std::vector<std::string>& refs, const qel::RunOptions&,
                                 const qel::FlowMemberFunc& progress)>
      RunFlow;
  std::function<R<qel::RunResult>(const Ctx&, const std::string& dir, const qel::RunOptions&)>
      RunFolder;  // qel::RunFolder
};

// Gives every empty field of `d` its default.
void fillRunDefaults(RunDeps& d);

// The outcome `res` of a RunDeps::Run of an agent that the caller had
// found (Resolve, ListInstalled) before it asked for the run, `ref` the
// agent's own reference (its record's owner/name). A run that no longer
// found it (qel::ErrNotInstalled: it was removed in between) fails with the
// line of a run that meets a removal, qel::RemovedWhileStarting(ref); any
// other outcome is returned as it is.
base::Result<qel::RunResult> toldAsRemoved(base::Result<qel::RunResult> res, std::string_view ref);

}  // namespace qelconsole
