// Test helper for the Studio pages: the console's store calls over a
// client of the local test store. Included by tests only.
#pragma once

#include <string>
#include <vector>

#include "agentspec/agentspec.h"
#include "qel/store/store_client.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/store_deps.h"
#include "testsupport/store_testing.h"

namespace qelconsole {

// The store topic whose calls go to `store` with `token` (or to `url`
// when given: an address where nothing answers).
inline DepsOf<StoreDeps> studioStoreDeps(const testsupport::TestStore& store, const std::string& token,
                                         const std::string& url = "") {
  qel::Client client = store.client(token);
  if (!url.empty()) client.BaseURL = url;
  DepsOf<StoreDeps> d;
  d.Me = [client](const base::Context& ctx) { return client.Me(ctx); };
  d.MyAgents = [client](const base::Context& ctx) -> base::Result<std::vector<qel::Agent>> {
    ORVEL_ASSIGN_OR_RETURN(qel::AgentsResponse r, client.MyAgents(ctx));
    return std::move(r.Agents);
  };
  d.PushFolder = [client](const base::Context& ctx, const std::string& dir) -> base::Result<qel::PushResult> {
    ORVEL_ASSIGN_OR_RETURN(agentspec::Package pkg, agentspec::LoadDir(dir));
    return qel::Push(ctx, client, pkg);
  };
  d.Grants = [client](const base::Context& ctx, const std::string& id) { return client.Grants(ctx, id); };
  d.UpdateGrants = [client](const base::Context& ctx, const std::string& id, const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
    return client.UpdateGrants(ctx, id, add, remove);
  };
  d.SetVisibility = [client](const base::Context& ctx, const std::string& id, const std::string& v) {
    return client.SetVisibility(ctx, id, v);
  };
  d.Handoff = [client](const base::Context& ctx, const std::string& next) { return client.Handoff(ctx, next); };
  return d;
}

// Adds a store user with a linked GitHub account.
inline void addLinkedUser(testsupport::TestStore& store, const std::string& token, const std::string& email,
                          const std::string& login, bool canList) {
  store.Admin("/_admin/user", {{"token", token},
                               {"user",
                                {{"user_id", "u-" + login},
                                 {"email", email},
                                 {"login", login},
                                 {"github_login", login},
                                 {"can_list_publicly", canList}}}});
}

}  // namespace qelconsole
