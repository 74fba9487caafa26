// The real dependencies of a sync run: the vault, the MCP registry, the
// clock; and the operations that use them.
#include <utility>

#include "qel/sync/sync_mcp_internal.h"
#include "qel/sync/sync_vault_internal.h"

namespace qel {

namespace {

// Converts the byte string that syncDeps passes around back to the vault's fixed-size key. Strings
// from d.loadVaultKey hold exactly key.size() bytes, so that round trip is exact; a shorter string
// would leave zeros at the end.
vaultKey toVaultKey(const std::string& bytes) {
  vaultKey key{};
  for (size_t i = 0; i < key.size() && i < bytes.size(); i++) key[i] = static_cast<uint8_t>(bytes[i]);
  return key;
}

}  // namespace

base::Result<SyncBundle> buildSyncBundle(const syncRegistry& registry) {
  // Either half failing fails the whole build, so a bundle lacking the vault's or the registry's
  // entries is never returned as complete.
  ORVEL_ASSIGN_OR_RETURN(SyncBundle out, buildVaultBundle());
  ORVEL_ASSIGN_OR_RETURN(out.MCPServers, registry.list());
  return out;
}

base::Status applySyncBundle(const syncRegistry& registry, const SyncBundle& remote, syncMerge& out) {
  // Both halves add to the same `out`. A vault error returns before the registry is touched; a
  // registry error leaves the vault entries in place and counted, e.g. one key added and MCP still
  // 0.
  ORVEL_TRY(applyVaultEntries(remote, out));
  return registry.apply(remote.MCPServers, out);
}

base::Result<SyncBundle> unaddableSyncEntries(const syncRegistry& registry, const SyncBundle& remote) {
  ORVEL_ASSIGN_OR_RETURN(SyncBundle out, unaddableVaultEntries(remote));
  ORVEL_ASSIGN_OR_RETURN(out.MCPServers, registry.unaddable(remote.MCPServers));
  return out;
}

syncDeps localSyncDeps(const syncRegistry& registry) {
  syncDeps d;
  // The lambdas capture `registry` by value because the result outlives the argument:
  // defaultSyncDeps passes a temporary.
  d.buildBundle = [registry] { return buildSyncBundle(registry); };
  d.applyBundle = [registry](const SyncBundle& remote, syncMerge& out) {
    return applySyncBundle(registry, remote, out);
  };
  d.unaddable = [registry](const SyncBundle& remote) { return unaddableSyncEntries(registry, remote); };
  d.loadVaultKey = []() -> base::Result<std::string> {
    ORVEL_ASSIGN_OR_RETURN(vaultKey key, loadVaultKey());
    // The explicit size keeps zero bytes inside the key.
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  };
  d.vaultSeal = [](const std::string& key, std::string_view plaintext) -> base::Result<vaultSealed> {
    ORVEL_ASSIGN_OR_RETURN(sealedValue sealed, vaultSeal(plaintext, toVaultKey(key)));
    return vaultSealed{std::move(sealed.ciphertext), std::move(sealed.nonce)};
  };
  d.vaultOpen = [](const std::string& key, std::string_view ciphertext, std::string_view nonce) {
    // The vault takes the key last, syncDeps first.
    return vaultOpen(ciphertext, nonce, toVaultKey(key));
  };
  d.nowUTC = [] { return std::chrono::system_clock::now(); };
  return d;
}

syncDeps defaultSyncDeps() { return localSyncDeps(mcpSyncRegistry()); }

SyncOutcome SyncEnable(const base::Context& ctx, const Config& signIn, std::string_view passphrase, bool startOver) {
  // Client and account come from the same `signIn`, so the account handed on is the one the client
  // acts for.
  return syncEnable(defaultSyncDeps(), ctx, NewClient(signIn), SyncAccountOf(signIn), passphrase, startOver);
}

SyncOutcome SyncNow(const base::Context& ctx, const Config& signIn) {
  return syncNow(defaultSyncDeps(), ctx, NewClient(signIn), SyncAccountOf(signIn));
}

base::Status SyncDeleteCopy(const base::Context& ctx, const Config& signIn) {
  return syncDeleteCopy(ctx, NewClient(signIn), SyncAccountOf(signIn));
}

}  // namespace qel
