// The defaults of the store dependencies: the core's operations over a
// store client made afresh from the saved sign-in.
#include "qelconsole/core/store_deps.h"

#include "agentspec/agentspec.h"
#include "qel/qel.h"
#include "qel/store/store_client.h"

namespace qelconsole {

// Made for each call and not kept, so a changed sign-in takes effect at the next call.
qel::Client sessionClient() { return qel::NewClient(qel::LoadOrDefault()); }
// Built just as sessionClient is, so a search or an install also starts from the saved sign-in.
qel::Client storeClient() { return qel::NewClient(qel::LoadOrDefault()); }

// The defaults capture nothing, so they hold no reference to `d` and stay valid when the struct is
// copied or moved.
void fillStoreDefaults(StoreDeps& d) {
  using Ctx = base::Context;
  orDefault(d.Me, [](const Ctx& ctx) { return sessionClient().Me(ctx); });
  orDefault(d.MyAgents, [](const Ctx& ctx) -> base::Result<std::vector<qel::Agent>> {
    // A failed call returns its error from here; on success only the agent list is moved out of
    // the response.
    ORVEL_ASSIGN_OR_RETURN(qel::AgentsResponse r, sessionClient().MyAgents(ctx));
    return std::move(r.Agents);
  });
  orDefault(d.PushFolder, [](const Ctx& ctx, const std::string& dir) -> base::Result<qel::PushResult> {
    // The folder is loaded before a client is made, so one that does not load returns its error
    // without a push being tried.
    ORVEL_ASSIGN_OR_RETURN(agentspec::Package pkg, agentspec::LoadDir(dir));
    return qel::Push(ctx, sessionClient(), pkg);
  });
  orDefault(d.Grants, [](const Ctx& ctx, const std::string& id) { return sessionClient().Grants(ctx, id); });
  orDefault(d.UpdateGrants,
            [](const Ctx& ctx, const std::string& id, const std::vector<std::string>& add,
               const std::vector<std::string>& remove) { return sessionClient().UpdateGrants(ctx, id, add, remove); });
  orDefault(d.SetVisibility, [](const Ctx& ctx, const std::string& id, const std::string& v) {
    return sessionClient().SetVisibility(ctx, id, v);
  });
  orDefault(d.Handoff, [](const Ctx& ctx, const std::string& next) { return sessionClient().Handoff(ctx, next); });
  orDefault(d.SharedList, [](const Ctx& ctx) -> base::Result<std::vector<qel::SharedAgent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::SharedResponse r, sessionClient().SharedWithMe(ctx));
    return std::move(r.Agents);
  });
  orDefault(d.InstallShared,
            [](const Ctx& ctx, const qel::SharedAgent& a) { return qel::InstallShared(ctx, sessionClient(), a); });
  orDefault(d.SyncShared, [](const Ctx& ctx) { return qel::SyncShared(ctx, sessionClient()); });
  // Gets no context, and neither does Remove below, so a caller has no way to cancel either of
  // them.
  orDefault(d.Acknowledge, [](const std::string& ref) { return qel::AcknowledgeShared(ref); });
  orDefault(d.Search, [](const Ctx& ctx, const qel::SearchOptions& o) -> base::Result<std::vector<qel::Agent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::AgentsResponse r, storeClient().Search(ctx, o));
    return std::move(r.Agents);
  });
  orDefault(d.Install, [](const Ctx& ctx, const std::string& ref) { return qel::Install(ctx, storeClient(), ref); });
  orDefault(d.Remove, [](const std::string& id) { return qel::Remove(id); });
  // Reads the saved configuration at each call and needs no client, so the address follows a
  // change to it.
  orDefault(d.ServerURL, [] { return qel::LoadOrDefault().ServerURL(); });
}

}  // namespace qelconsole
