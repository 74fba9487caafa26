// The defaults of the credential sync dependencies, acting for the
// signed-in user.
#include "qelconsole/core/sync_deps.h"

#include "qel/store/store_client.h"
#include "qel/sync/sync.h"
#include "qelconsole/core/store_deps.h"

namespace qelconsole {

void fillSyncDefaults(SyncDeps& d) {
  using Ctx = base::Context;
  orDefault(d.SyncStatus, [] { return qel::LoadSyncStatus(); });
  orDefault(d.SyncEnable,
            [](const Ctx& ctx, const std::string& passphrase, bool startOver) -> base::Result<SyncResult> {
              qel::SyncOutcome o = qel::SyncEnable(ctx, sessionClient(), passphrase, startOver);
              if (o.Err) return base::Fail(o.Err);
              return o.Result;
            });
  orDefault(d.SyncNow, [](const Ctx& ctx) -> base::Result<SyncResult> {
    qel::SyncOutcome o = qel::SyncNow(ctx, sessionClient());
    if (o.Err) return base::Fail(o.Err);
    return o.Result;
  });
  orDefault(d.SyncOff, [] { return qel::SyncOff(); });
  orDefault(d.SyncDeleteCopy, [](const Ctx& ctx) { return qel::SyncDeleteCopy(ctx, sessionClient()); });
}

}  // namespace qelconsole
