// Agents shared with the user by e-mail (the recipient's side).
//
// A shared install has not been reviewed by the store: its record is
// marked "shared" from its first write, it is blocked until the person
// accepts a notice once (AcknowledgeShared), and SyncShared keeps checking
// that the access still exists: a revoked share switches the install off
// and deletes its bundle, an agent that became visible in the store turns
// into an ordinary install.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "qel/library/library.h"
#include "qel/store/store_client.h"

namespace qel {

// "qel: access to this agent was removed by the person who shared it".
extern const base::Error ErrAccessRemoved;
// "qel: this agent was shared with you and orvel-store has not reviewed
// it; accept the notice before the first run".
extern const base::Error ErrSharedNotAcknowledged;

// The outcome of one access check. References are the installs' Ref
// values in the order ListInstalled returns them.
struct SharedSyncReport {
  int Checked = 0;                    // shared installs examined
  std::vector<std::string> Removed;   // switched off by this check
  std::vector<std::string> Restored;  // switched off earlier and shared again (nothing changed)
  std::vector<std::string> Public;    // no longer shared but visible: made ordinary
};

// Installs one entry of SharedWithMe, marked shared from the first record
// written. An acceptance given for an earlier shared install of the same
// agent carries over; an earlier ordinary install is asked about again.
// ErrNotSignedIn when the client holds no token; otherwise Install's
// errors.
base::Result<InstallResult> InstallShared(const base::Context& ctx, const Client& client, const SharedAgent& agent);

// Records that the person accepted the notice for a shared install. An
// ordinary install is left as it is. A switched-off install stays blocked.
// Errors: ResolveInstalled's, the library lock's, "qel: write manifest: %w".
base::Status AcknowledgeShared(std::string_view ref);

// Checks every shared install against the store. Without shared installs
// nothing is asked. An install whose check fails is left alone, so an
// offline check switches nothing off; so is every install missing from a
// shared list that the store's count shows to be incomplete. A switched-off
// install that still holds its bundle (a switch-off killed before the
// deletion) has it deleted, and is reported in Removed unless it is shared
// again. Errors:
// ErrNotSignedIn when the client holds no token, ListInstalled's and
// SharedWithMe's; a change to one install that fails is left out of the
// report, not returned.
base::Result<SharedSyncReport> SyncShared(const base::Context& ctx, const Client& client);

}  // namespace qel
