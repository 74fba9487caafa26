// The defaults of the update dependencies.
#include "qelconsole/updates/updates_deps.h"

#include "qel/home/config.h"
#include "qel/qel.h"
#include "qel/update/update.h"

namespace qelconsole {

void fillUpdateDefaults(UpdateDeps& d) {
  using Ctx = base::Context;
  orDefault(d.Releases,
            [](const Ctx& ctx) { return qel::FetchReleaseManifest(ctx, qel::LoadOrDefault().ServerURL()); });
  orDefault(d.ApplyUpdate, [](const Ctx& ctx, const std::string& base, const releases::Release& rel) -> base::Status {
    ORVEL_ASSIGN_OR_RETURN(std::string exe, qel::ExecutablePath());
    return qel::ApplyUpdate(ctx, base, exe, rel);
  });
}

}  // namespace qelconsole
