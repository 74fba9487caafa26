// The defaults of the update dependencies.
#include "qelconsole/updates/updates_deps.h"

#include "qel/home/config.h"
#include "qel/qel.h"
#include "qel/update/update.h"

namespace qelconsole {

// Supplies working calls into qel for a release list or install left empty, so callers that set
// their own keep them.
void fillUpdateDefaults(UpdateDeps& d) {
  using Ctx = base::Context;
  // The server address is looked up at each fetch, not once when the defaults are filled in.
  orDefault(d.Releases,
            [](const Ctx& ctx) { return qel::FetchReleaseManifest(ctx, qel::LoadOrDefault().ServerURL()); });
  orDefault(d.ApplyUpdate,
            [](const Ctx& ctx, const std::string& base, const releases::Release& rel,
               const std::function<void(int64_t, int64_t)>& progress) -> base::Status {
              ORVEL_ASSIGN_OR_RETURN(std::string exe, qel::ExecutablePath());
              return qel::ApplyUpdate(ctx, base, exe, rel, progress);
            });
}

}  // namespace qelconsole
