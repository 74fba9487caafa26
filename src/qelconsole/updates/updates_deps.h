// The console's dependencies for updates: the running build's version,
// the release list, installing a release, the restart (defaults in
// updates_deps.cc). The release records are declared only: what reads
// them includes qel/update/update.h itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qel {
struct FetchedReleases;
}
namespace releases {
struct Release;
}

namespace qelconsole {

struct UpdateDeps : depsNames {
  std::string CurrentVersion;                                   // shell: the build version
  std::function<R<qel::FetchedReleases>(const Ctx&)> Releases;  // qel::FetchReleaseManifest
  // qel::ApplyUpdate on this executable, telling `progress` how much of
  // the build has arrived and its whole size (-1 when unknown).
  std::function<Status(const Ctx&, const std::string& downloadBase, const releases::Release&,
                       const std::function<void(int64_t received, int64_t total)>& progress)>
      ApplyUpdate;
  std::function<void()> RequestRestart;  // shell: never blocks
};

// Gives every empty field of `d` its default (not CurrentVersion or
// RequestRestart, which the shell sets).
void fillUpdateDefaults(UpdateDeps& d);

}  // namespace qelconsole
