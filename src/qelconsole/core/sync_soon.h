// The debounced credential sync that a change to the vault arms: one
// background SyncNow the sync delay after the last change.
#pragma once

#include <memory>

namespace qelconsole {

struct Runtime;

// Arms the debounced sync when sync is on (one background SyncNow the
// sync delay after the last call); returns at once.
void syncSoon(const std::shared_ptr<Runtime>& rt);
// Cancels a pending debounced sync (one already running goes on).
void stopSyncer(const std::shared_ptr<Runtime>& rt);

}  // namespace qelconsole
