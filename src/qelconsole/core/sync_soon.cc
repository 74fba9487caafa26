/*
 * Arms one delayed credential sync through the runtime's debouncer and runs it under the console's
 * context with a time limit.
 */
#include "qelconsole/core/sync_soon.h"

#include <chrono>

#include "qel/sync/sync.h"
#include "qelconsole/core/runtime.h"
#include "qelconsole/core/sync_deps.h"

namespace qelconsole {

namespace {

constexpr std::chrono::seconds kBackgroundSyncLimit{30};
constexpr std::chrono::milliseconds kDefaultSyncDelay{5000};

std::chrono::milliseconds syncDelayOrDefault(const std::shared_ptr<Runtime>& rt) {
  return rt->syncDelay > std::chrono::milliseconds::zero() ? rt->syncDelay : kDefaultSyncDelay;
}

}  // namespace

void syncSoon(const std::shared_ptr<Runtime>& rt) {
  if (!rt->syncDeps->SyncStatus().Enabled) return;
  // The runtime owns the syncer and the pending function holds the runtime; firing, stopping or
  // arming again drops the function and so breaks that cycle.
  rt->syncer->arm(syncDelayOrDefault(rt), [rt] {
    if (rt->baseCtx.Done()) return;
    auto [ctx, done] = base::WithTimeout(rt->baseCtx, kBackgroundSyncLimit);
    // The outcome is recorded in the sync state, which Settings shows.
    (void)rt->syncDeps->SyncNow(ctx);
    done();
  });
}

void stopSyncer(const std::shared_ptr<Runtime>& rt) { (void)rt->syncer->stop(); }

}  // namespace qelconsole
