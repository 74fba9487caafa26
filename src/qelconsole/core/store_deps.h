// The console's dependencies on the store, acting for the signed-in user
// or for anyone (defaults in store_deps.cc, over a store client made
// afresh from the saved sign-in for each call).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qel/store/store_records.h"
#include "qelconsole/core/deps_common.h"

namespace qel {
class Client;
}

namespace qelconsole {

struct StoreDeps : depsNames {
  std::function<R<qel::Me>(const Ctx&)> Me;                                          // Client::Me
  std::function<R<std::vector<qel::Agent>>(const Ctx&)> MyAgents;                    // Client::MyAgents
  std::function<R<qel::PushResult>(const Ctx&, const std::string& dir)> PushFolder;  // agentspec::LoadDir + Push
  std::function<R<qel::GrantsResponse>(const Ctx&, const std::string& agentID)> Grants;
  std::function<R<qel::GrantsResponse>(const Ctx&, const std::string& agentID, const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove)>
      UpdateGrants;
  std::function<R<qel::Agent>(const Ctx&, const std::string& agentID, const std::string& visibility)> SetVisibility;
  std::function<R<std::string>(const Ctx&, const std::string& next)> Handoff;
  std::function<R<std::vector<qel::SharedAgent>>(const Ctx&)> SharedList;
  std::function<R<qel::InstallResult>(const Ctx&, const qel::SharedAgent&)> InstallShared;
  std::function<R<qel::SharedSyncReport>(const Ctx&)> SyncShared;
  std::function<Status(const std::string& ref)> Acknowledge;
  std::function<R<std::vector<qel::Agent>>(const Ctx&, const qel::SearchOptions&)> Search;
  std::function<R<qel::InstallResult>(const Ctx&, const std::string& ref)> Install;
  std::function<R<qel::InstalledAgent>(const std::string& agentID)> Remove;
  std::function<std::string()> ServerURL;
};

// Gives every empty field of `d` its default.
void fillStoreDefaults(StoreDeps& d);

// New store clients over qel::LoadOrDefault at the moment of the call:
// sessionClient for the calls that act for the signed-in user,
// storeClient for search, install and sign-in.
qel::Client sessionClient();
qel::Client storeClient();

}  // namespace qelconsole
