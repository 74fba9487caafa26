// The parts of credential sync that only the package and its tests use:
// the sealing of a bundle, the sync state file, the dependencies a sync
// run calls out to, and the run itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "qel/store/store_client.h"
#include "qel/sync/sync.h"
#include "qel/sync/sync_bundle.h"

namespace qel {

// ---- Sealing ---------------------------------------------------------------

// The name of the one store record every call uses.
inline constexpr std::string_view kSyncRecordName = "vault";

// The fixed context text at the start of the associated data. Every
// machine that shares a synced copy must use these exact 30 bytes: a copy
// sealed under another text does not open.
inline constexpr std::string_view kSyncContext = "orvel-store credential sync v1";

// The key derivation: scrypt with N 32768, r 8, p 1 and a 32-byte key. It
// needs 128 * N * r = 32 MiB; OpenSSL refuses it unless its memory limit
// is raised, to kSyncScryptMaxMem.
inline constexpr uint64_t kSyncScryptN = 32768;
inline constexpr uint32_t kSyncScryptR = 8;
inline constexpr uint32_t kSyncScryptP = 1;
inline constexpr size_t kSyncKeySize = 32;
inline constexpr uint64_t kSyncScryptMaxMem = 64ull << 20;
inline constexpr size_t kSyncSaltSize = 16;
inline constexpr size_t kSyncNonceSize = 12;

// "qel: a sync passphrase is required".
extern const base::Error errSyncPassphraseRequired;

// The associated data of a sealing: kSyncContext followed directly by the
// record name, which binds a copy to its purpose and its name.
std::string syncAAD(std::string_view name);

// scrypt of `passphrase` and `salt` with the given cost, `keyLen` bytes,
// under kSyncScryptMaxMem. OpenSSL's refusal is the error.
base::Result<std::string> syncScrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                                     uint32_t p, size_t keyLen);
// The sealing key: syncScrypt with the sync cost. The passphrase's bytes
// are used as typed (not trimmed, not normalised).
base::Result<std::string> deriveSyncKey(std::string_view passphrase, std::string_view salt);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext. Opening fails when the nonce is not 12 bytes or the
// ciphertext does not authenticate under the key, nonce and `aad`.
base::Result<std::string> syncGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                      std::string_view aad);
base::Result<std::string> syncGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad);

// Seals `bundle` (written with version kSyncBundleVersion) for the record
// `name`: a fresh salt and nonce every time, so two sealings of one bundle
// never look alike. Errors: errSyncPassphraseRequired, "qel: derive sync
// key: %w", the cipher's.
base::Result<SealedSync> sealSyncBundle(std::string_view passphrase, std::string_view name, const SyncBundle& bundle);
// Opens a sealed copy of the record `name`. An empty passphrase is
// errSyncPassphraseRequired; an empty salt, nonce or ciphertext, a nonce
// of the wrong size, or a ciphertext that does not authenticate is
// ErrSyncPassphraseWrong; plaintext that is not a bundle "qel: decode sync
// bundle: %w". The bundle's version is not checked.
base::Result<SyncBundle> openSyncBundle(std::string_view passphrase, std::string_view name, std::string_view salt,
                                        std::string_view nonce, std::string_view ciphertext);

// ---- What a sync run calls out to ------------------------------------------

// A secret sealed with the vault key: both parts as bytes.
struct vaultSealed {
  std::string Ciphertext;  // with its tag
  std::string Nonce;
};

// What a merge did so far.
struct syncMerge {
  SyncResult Counts;   // added and skipped; Uploaded stays false
  SyncBundle Carried;  // the remote entries not added here (the skipped ones), uploaded again unchanged
};

// The vault and the MCP registry as a sync run sees them, and the clock.
// The real ones read and write vault.key, vault.json and mcp-servers.json
// through their own locked operations; tests hand in their own. Every
// field must be set.
struct syncDeps {
  // This machine's bundle, version kSyncBundleVersion.
  std::function<base::Result<SyncBundle>()> buildBundle;
  // Adds the entries of `remote` that this machine lacks, never changing
  // or deleting one; fills `out` as it goes, so a failure leaves the
  // counts so far and the entries added stay.
  std::function<base::Status(const SyncBundle& remote, syncMerge& out)> applyBundle;
  // The entries of `remote` that this machine lacks and would refuse to
  // add, without changing anything: what a merge would skip.
  std::function<base::Result<SyncBundle>(const SyncBundle& remote)> unaddable;
  // This machine's vault key, and sealing with it (AES-256-GCM, no
  // associated data).
  std::function<base::Result<std::string>()> loadVaultKey;
  std::function<base::Result<vaultSealed>(const std::string& key, std::string_view plaintext)> vaultSeal;
  std::function<base::Result<std::string>(const std::string& key, std::string_view ciphertext, std::string_view nonce)>
      vaultOpen;
  // The current time in UTC.
  std::function<base::SysTime()> nowUTC;
};

// The MCP registry as the bundle sees it: mcpSyncRegistry
// (sync_mcp_internal.h) over mcp-servers.json. Every field must be set.
struct syncRegistry {
  // The registered servers, in file order, as bundle entries.
  std::function<base::Result<std::vector<SyncMCPServer>>()> list;
  // Adds the remote servers whose lower-cased label is not registered
  // here, counting them in out.Counts.MCP; a server the add refuses is
  // counted as skipped and carried. A failure ends the merge with the
  // counts so far.
  std::function<base::Status(const std::vector<SyncMCPServer>& remote, syncMerge& out)> apply;
  // The remote servers absent here that the add would refuse.
  std::function<base::Result<std::vector<SyncMCPServer>>(const std::vector<SyncMCPServer>& remote)> unaddable;
};

// The bundle of this machine: the vault's keys and endpoints (see
// sync_vault_internal.h), then the registry's servers.
base::Result<SyncBundle> buildSyncBundle(const syncRegistry& registry);
// Merges a remote bundle: the vault's entries, then the registry's.
base::Status applySyncBundle(const syncRegistry& registry, const SyncBundle& remote, syncMerge& out);
// The remote entries that this machine lacks and cannot add.
base::Result<SyncBundle> unaddableSyncEntries(const syncRegistry& registry, const SyncBundle& remote);

// The real vault (vault.key, vault.json), `registry`, and the system clock.
syncDeps localSyncDeps(const syncRegistry& registry);
// localSyncDeps of mcp-servers.json: what SyncEnable and SyncNow use.
syncDeps defaultSyncDeps();

// ---- The sync state file ---------------------------------------------------

// sync.json, keys in this order.
struct syncStateDisk {
  bool Enabled = false;                // "enabled"
  std::optional<SyncAccount> Account;  // "account", omit empty: whom sync was turned on for
  std::string PassphraseCT;            // "passphrase_ct", omit empty: Base64 of the sealed passphrase
  std::string PassphraseNonce;         // "passphrase_nonce", omit empty: Base64 of its nonce
  int64_t Version = 0;                 // "version": the record version last synced with
  base::SysTime LastSync{};            // "last_sync", omit empty
  std::string LastError;               // "last_error", omit empty
  SyncResult LastResult;               // "last_result"
};

// The most bytes of a failure's text that the state keeps.
inline constexpr size_t kSyncErrorMaxBytes = 300;
// The most bytes of sync.json that are read.
inline constexpr int64_t kSyncStateMaxBytes = 1 << 20;

// The home folder's "sync.json".
base::Result<std::string> syncStatePath();
// A missing file, or one that does not hold the record, reads as the
// empty state (sync off, version 0); another failure to read it is
// "qel: read sync state: %w".
base::Result<syncStateDisk> readSyncState();
// Writes the whole state: two-space JSON and a line end, mode 0600,
// through a temporary file renamed over sync.json, after making the home
// folder (0700; "qel: create config dir: %w").
base::Status writeSyncState(const syncStateDisk& st);

// The saved passphrase and the state it came from.
struct syncSecret {
  std::string Passphrase;
  syncStateDisk State;
};
// ErrSyncNotOn unless the state is enabled and holds a sealed passphrase;
// the vault key's error as it is; "qel: the saved sync passphrase is
// damaged; ..." when its Base64 texts do not decode (or the nonce has the
// wrong size); "qel: the saved sync passphrase can't be read (the vault
// key changed); ..." when it does not open.
base::Result<syncSecret> loadSyncSecret(const syncDeps& deps);
// Sync is on for `account`: the passphrase sealed with the vault key, the
// version, now, no last error and the result, in one write that replaces
// any earlier state. Vault key and seal errors unchanged.
base::Status saveSyncEnabled(const syncDeps& deps, const SyncAccount& account, std::string_view passphrase,
                             int64_t version, const SyncResult& result);
// A successful run: version, now and result set, the last error cleared,
// everything else kept.
base::Status saveSyncResult(const syncDeps& deps, int64_t version, const SyncResult& result);
// The stored form of a failure: without a leading "qel: ", cut to at most
// kSyncErrorMaxBytes on a character boundary.
std::string syncErrorText(const base::Error& err);
// Keeps a failure as the state's last error when sync is on; nothing else
// changes, and a state that cannot be read or written is left alone.
void recordSyncError(const base::Error& err);
// Removes sync.json; a missing file is fine: "qel: forget sync
// passphrase: %w".
base::Status clearSyncState();

// ---- The run and the operations --------------------------------------------

// Serialises every sync operation in the process, store calls included.
extern std::mutex syncMu;

// One sync run: what it did (over both passes), the record version it
// ends with, and the error that ended it (empty on success).
struct syncRun {
  SyncResult Result;
  int64_t Version = 0;
  base::Error Err;
};

// Fetch, open, merge, rebuild, compare, upload; after a conflict once more
// from the start as if nothing had been synced (so the newer copy is
// merged). A copy this machine already merged at `lastVersion` is not
// merged again. With `startOver` the copy is not opened: this machine's
// bundle replaces it, unless this machine has nothing.
syncRun runSync(const syncDeps& deps, const base::Context& ctx, const Client& client, std::string_view passphrase,
                int64_t lastVersion, bool startOver);

// SyncRefusal's error for a state that is on and bound to `bound` (none:
// not bound yet, which refuses nobody).
base::Error syncRefusal(const std::optional<SyncAccount>& bound, const SyncAccount& current);

// SyncEnable, SyncNow, SyncDeleteCopy: the operations with their
// dependencies passed in, acting with `client` for `account`.
SyncOutcome syncEnable(const syncDeps& deps, const base::Context& ctx, const Client& client, const SyncAccount& account,
                       std::string_view passphrase, bool startOver);
SyncOutcome syncNow(const syncDeps& deps, const base::Context& ctx, const Client& client, const SyncAccount& account);
base::Status syncDeleteCopy(const base::Context& ctx, const Client& client, const SyncAccount& account);

}  // namespace qel
