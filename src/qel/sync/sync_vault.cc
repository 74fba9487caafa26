// The vault's keys and endpoints in the sync bundle.
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "qel/sync/sync_vault_internal.h"
#include "qel/vault/vault.h"

namespace qel {

namespace {

// The identities of the entries in vault.json, read under the vault lock.
base::Result<std::set<std::string>> localIdentities() {
  ORVEL_ASSIGN_OR_RETURN(auto lock, vaultLock::Acquire(vaultLock::Mode::kRead));
  ORVEL_ASSIGN_OR_RETURN(auto entries, readVaultFile());
  std::set<std::string> ids;
  // Kind is not looked at, so keys and endpoints share one set of identities.
  for (const auto& e : entries) ids.insert(vaultIdentity(e.Label, e.Purpose));
  return ids;
}

// The checks VaultAdd makes before it writes.
bool keyAddable(const SyncKey& k) { return checkVaultAdd(k.Label, k.Provider, k.Value, k.Purpose).has_value(); }

// The checks VaultAddEndpoint makes before it writes.
bool endpointAddable(const SyncEndpoint& e) {
  return checkVaultAddEndpoint(e.Label, e.Endpoint, e.KeyVar, e.APIKey, e.Purpose).has_value();
}

}  // namespace

// The NUL keeps the end of the label apart from the start of the purpose. A purpose that
// NormalizePurpose refuses counts as "any", so label "A" with such a purpose gives "A", NUL,
// "any", the same identity as "A" with "any".
std::string vaultIdentity(std::string_view label, std::string_view purpose) {
  std::string id(label);
  id.push_back('\0');
  auto p = NormalizePurpose(purpose);
  id += p ? *p : std::string("any");
  return id;
}

// A failure at any of the three steps is wrapped with the quoted label, so the caller can tell
// which entry would not open.
base::Result<std::string> openVaultEntry(const vaultKey& key, const storedEntry& e) {
  auto failed = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, "qel: decrypt vault entry {}", base::Quote(e.Label)));
  };
  auto ciphertext = base::Base64Decode(e.Ciphertext);
  if (!ciphertext) return failed(ciphertext.error());
  auto nonce = base::Base64Decode(e.Nonce);
  if (!nonce) return failed(nonce.error());
  auto secret = vaultOpen(*ciphertext, *nonce, key);
  if (!secret) return failed(secret.error());
  return std::move(*secret);
}

// All or nothing: one entry that cannot be opened fails the whole bundle. The result holds the
// secrets in plain text.
base::Result<SyncBundle> buildVaultBundle() {
  SyncBundle out;
  out.Version = kSyncBundleVersion;
  ORVEL_ASSIGN_OR_RETURN(auto lock, vaultLock::Acquire(vaultLock::Mode::kRead));
  ORVEL_ASSIGN_OR_RETURN(auto entries, readVaultFile());
  // An empty vault needs no key, so it gives a bundle with just the version set.
  if (entries.empty()) return out;
  // Under the lock already held: a vault.key missing beside these entries
  // is an error, never replaced by a fresh key.
  ORVEL_ASSIGN_OR_RETURN(vaultKey key, loadVaultKeyLocked(&entries, realVaultDeps().random));
  for (const auto& e : entries) {
    ORVEL_ASSIGN_OR_RETURN(std::string secret, openVaultEntry(key, e));
    std::string purpose = e.Purpose.empty() ? "any" : e.Purpose;
    if (e.Kind == "endpoint") {
      // Filled by position: the order must follow the fields of SyncEndpoint, with the opened
      // secret last.
      out.Endpoints.push_back({e.Label, e.Provider, purpose, e.Endpoint, e.Model, e.KeyVar, e.Note, secret});
    } else {
      out.Keys.push_back({e.Label, e.Provider, purpose, e.Model, e.Note, secret});
    }
  }
  return out;
}

// Only a failure to read the local identities fails the call. A failed add does not stop the loop,
// and entries added before it stay.
base::Status applyVaultEntries(const SyncBundle& remote, syncMerge& out) {
  ORVEL_ASSIGN_OR_RETURN(auto ids, localIdentities());
  for (const auto& k : remote.Keys) {
    std::string id = vaultIdentity(k.Label, k.Purpose);
    if (ids.contains(id)) continue;
    auto added = VaultAdd(k.Label, k.Provider, k.Value, k.Note, k.Purpose, k.Model);
    if (added) {
      // A later entry of the same identity is then passed over, in the endpoint loop too: a key
      // "A" for "any" just added blocks an endpoint "A" for "any".
      ids.insert(id);
      out.Counts.Keys++;
    } else if (!added.error().Is(ErrVaultEntryExists)) {
      // An entry that turns out to exist already is neither counted nor carried; other failures
      // are both.
      out.Counts.Skipped++;
      out.Carried.Keys.push_back(k);
    }
  }
  for (const auto& e : remote.Endpoints) {
    std::string id = vaultIdentity(e.Label, e.Purpose);
    // An endpoint with a blank label has no identity to match, so it goes on to VaultAddEndpoint
    // each time.
    if (!e.Label.empty() && ids.contains(id)) continue;
    auto added = VaultAddEndpoint(e.Label, e.Provider, e.Endpoint, e.KeyVar, e.APIKey, e.Model, e.Note, e.Purpose);
    if (added) {
      if (!e.Label.empty()) ids.insert(id);
      out.Counts.Endpoints++;
    } else if (!added.error().Is(ErrVaultEntryExists)) {
      out.Counts.Skipped++;
      out.Carried.Endpoints.push_back(e);
    }
  }
  return {};
}

// Applies the same identity rules as applyVaultEntries but runs only the checks, adding nothing to
// the vault.
base::Result<SyncBundle> unaddableVaultEntries(const SyncBundle& remote) {
  ORVEL_ASSIGN_OR_RETURN(auto ids, localIdentities());
  SyncBundle out;
  for (const auto& k : remote.Keys)
    if (!ids.contains(vaultIdentity(k.Label, k.Purpose)) && !keyAddable(k)) out.Keys.push_back(k);
  for (const auto& e : remote.Endpoints)
    if ((e.Label.empty() || !ids.contains(vaultIdentity(e.Label, e.Purpose))) && !endpointAddable(e))
      out.Endpoints.push_back(e);
  return out;
}

}  // namespace qel
