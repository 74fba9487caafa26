// The vault's half of the sync bundle: building it from vault.json and
// merging a remote bundle's keys and endpoints into it, through the
// vault's own locked operations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "qel/sync/sync_internal.h"
#include "qel/vault/sealing.h"
#include "qel/vault/vault_file.h"

namespace qel {

// A vault entry's identity in the merge: its label, a NUL byte and its
// purpose normalised (blank, and a purpose the vault refuses, as "any").
// Keys and endpoints share one set of identities, as the vault's
// uniqueness rule does.
std::string vaultIdentity(std::string_view label, std::string_view purpose);

// The opened secret of a stored entry: "qel: decrypt vault entry %q: %w"
// for any failure (a Base64 text that does not decode, a value that does
// not open).
base::Result<std::string> openVaultEntry(const vaultKey& key, const storedEntry& e);

// The vault's keys and endpoints in file order, each with its secret
// opened: an entry of kind "endpoint" becomes a SyncEndpoint, any other a
// SyncKey; a stored empty purpose is written "any". The vault key is
// loaded only when there is an entry. Any entry that does not open fails
// the whole build.
base::Result<SyncBundle> buildVaultBundle();

// Adds the remote keys, then the endpoints, that the vault lacks, through
// VaultAdd and VaultAddEndpoint: an identity present here is left alone
// (an endpoint without a label is never taken as present);
// ErrVaultEntryExists counts nothing; any other refusal counts one
// skipped and carries the entry on. Only a vault that cannot be read at
// the start fails it.
base::Status applyVaultEntries(const SyncBundle& remote, syncMerge& out);

// The remote keys and endpoints whose identity is absent here and which
// VaultAdd or VaultAddEndpoint would refuse (the checks they make before
// writing, made here without writing).
base::Result<SyncBundle> unaddableVaultEntries(const SyncBundle& remote);

}  // namespace qel
