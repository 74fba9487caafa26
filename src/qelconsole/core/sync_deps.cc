// The defaults of the credential sync dependencies, acting for the
// signed-in user (the saved sign-in, read once per call).
#include "qelconsole/core/sync_deps.h"

#include "qel/home/config.h"
#include "qel/sync/sync.h"

namespace qelconsole {

void fillSyncDefaults(SyncDeps& d) {
  using Ctx = base::Context;
  orDefault(d.SyncStatus, [] { return qel::LoadSyncStatus(); });
  orDefault(d.SyncEnable,
            [](const Ctx& ctx, const std::string& passphrase, bool startOver) -> base::Result<SyncResult> {
              qel::SyncOutcome o = qel::SyncEnable(ctx, qel::LoadOrDefault(), passphrase, startOver);
              if (o.Err) return base::Fail(o.Err);
              return o.Result;
            });
  orDefault(d.SyncNow, [](const Ctx& ctx) -> base::Result<SyncResult> {
    qel::SyncOutcome o = qel::SyncNow(ctx, qel::LoadOrDefault());
    if (o.Err) return base::Fail(o.Err);
    return o.Result;
  });
  orDefault(d.SyncOff, [] { return qel::SyncOff(); });
  orDefault(d.SyncDeleteCopy, [](const Ctx& ctx) { return qel::SyncDeleteCopy(ctx, qel::LoadOrDefault()); });
}

}  // namespace qelconsole
