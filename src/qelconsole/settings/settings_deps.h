// The console's dependencies for credential sync (qel::LoadSyncStatus,
// SyncEnable, SyncNow, SyncOff, SyncDeleteCopy, the store calls with a
// client from sessionClient; defaults in settings_deps.cc).
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"
#include "qelconsole/core_records.h"

namespace qelconsole {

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
