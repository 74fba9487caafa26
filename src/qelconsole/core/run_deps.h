// The console's dependencies for running agents: the installed list, one
// agent, a flow, a Studio folder (defaults in run_deps.cc).
#pragma once

#include <functional>
#include <string>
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

}  // namespace qelconsole
