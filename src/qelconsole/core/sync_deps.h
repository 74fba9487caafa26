// The console's dependencies for credential sync (qel::LoadSyncStatus,
// SyncEnable, SyncNow, SyncOff, SyncDeleteCopy, acting for the saved
// sign-in of the moment; defaults in sync_deps.cc). The sync records
// are declared only: what reads them includes qel/sync/sync.h itself.
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qel {
struct SyncResult;
struct SyncStatus;
}  // namespace qel

namespace qelconsole {

// The counts of one credential sync, and the saved sync state.
using SyncResult = qel::SyncResult;
using SyncStatus = qel::SyncStatus;

struct SyncDeps : depsNames {
  std::function<::qelconsole::SyncStatus()> SyncStatus;
  std::function<R<SyncResult>(const Ctx&, const std::string& passphrase, bool startOver)> SyncEnable;
  std::function<R<SyncResult>(const Ctx&)> SyncNow;
  std::function<Status()> SyncOff;
  std::function<Status(const Ctx&)> SyncDeleteCopy;
};

// Gives every empty field of `d` its default.
void fillSyncDefaults(SyncDeps& d);

}  // namespace qelconsole
