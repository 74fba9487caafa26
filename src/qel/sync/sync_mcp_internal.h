// The MCP registry's half of the sync bundle: building it from
// mcp-servers.json and merging a remote bundle's servers into it, through
// the registry's own locked operations.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "qel/sync/sync_internal.h"

namespace qel {

// The registered servers in file order: label and base URL as stored, the
// call path and kind defaulted as the registry reads them, the header
// name as stored, the secret opened (none without a stored ciphertext)
// and the OAuth flag set for any "auth_state". Nothing of an OAuth
// connection and no transport. A secret that does not open fails the
// whole build with the registry's error.
base::Result<std::vector<SyncMCPServer>> buildMCPServers();

// Adds the remote servers whose lower-cased label is not registered here,
// in bundle order, through the registry's add (so each passes the checks
// a server typed in by the user passes, and its secret is sealed with
// this machine's vault key). A server with the OAuth flag is added with
// "auth_state" "required" in the same write, so it arrives registered but
// not connected, and never without that state. A failed add counts one
// skipped; the server is carried on unless its label is registered here
// by the end (the local server wins). Only a registry that cannot be read
// at the start fails it.
base::Status applyMCPServers(const std::vector<SyncMCPServer>& remote, syncMerge& out);

// The remote servers absent here that the add would refuse, found
// without writing.
base::Result<std::vector<SyncMCPServer>> unaddableMCPServers(const std::vector<SyncMCPServer>& remote);

// Sets "auth_state" "required" on the first server whose label equals
// `label` ignoring case, holding the registry lock from the read to the
// write. No such server: nothing is written and no error. The registry's
// read and write errors unchanged.
base::Status markMCPNeedsConnect(std::string_view label);

// The registry of mcp-servers.json as the sync run sees it: what
// SyncEnable and SyncNow use.
syncRegistry mcpSyncRegistry();

}  // namespace qel
