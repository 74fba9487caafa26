// The sync state file, sync.json in the home folder.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <type_traits>

#include "base/crypto.h"
#include "base/files.h"
#include "base/record.h"
#include "base/text.h"
#include "qel/home/config.h"
#include "qel/home/home_file.h"
#include "qel/sync/sync_internal.h"

namespace qel {

namespace {

using base::kOmitEmpty;

template <typename V, typename R>
void visitSyncDiffer(V& v, R& r) {
  v("kind", r.Kind);
  v("label", r.Label);
}

// The capitalised keys are visited only when reading, so files are written with lower-case keys
// alone. A file holding "Keys": 3 and "keys": 5 loads as 5.
template <typename V, typename R>
void visitSyncResult(V& v, R& r) {
  if constexpr (std::is_same_v<V, base::RecordReader>) {
    // Files written by earlier versions spell the keys with capitals; the
    // lower-case ones, read after them, win when both are there.
    v("Keys", r.Keys);
    v("Endpoints", r.Endpoints);
    v("MCP", r.MCP);
    v("Uploaded", r.Uploaded);
    v("Skipped", r.Skipped);
  }
  v("keys", r.Keys);
  v("endpoints", r.Endpoints);
  v("mcp", r.MCP);
  v("uploaded", r.Uploaded);
  v("skipped", r.Skipped, kOmitEmpty);
  v("differing", r.Differing, kOmitEmpty);
}

template <typename V, typename R>
void visitSyncAccount(V& v, R& r) {
  v("api_base_url", r.APIBaseURL);
  v("email", r.Email, kOmitEmpty);
}

// The passphrase is stored only in sealed form, as base64 of the ciphertext and nonce that the
// vault functions produce.
template <typename V, typename R>
void visitSyncState(V& v, R& r) {
  v("enabled", r.Enabled);
  v("account", r.Account, kOmitEmpty);
  v("passphrase_ct", r.PassphraseCT, kOmitEmpty);
  v("passphrase_nonce", r.PassphraseNonce, kOmitEmpty);
  v("version", r.Version);
  v("last_sync", r.LastSync, kOmitEmpty);
  v("last_error", r.LastError, kOmitEmpty);
  v("last_result", r.LastResult);
}

// Damaged means the stored base64 or the nonce length is wrong; unreadable means those were well
// formed but the vault could not open them.
const base::Error errPassphraseDamaged =
    base::Error::New("qel: the saved sync passphrase is damaged; turn sync off and on again");
const base::Error errPassphraseUnreadable = base::Error::New(
    "qel: the saved sync passphrase can't be read (the vault key changed); turn sync off and on again");

// Without a lock file: the operations that change it hold syncMu, and
// LoadSyncStatus reads it without a lock.
LockedHomeFile& syncFileOnDisk() {
  static LockedHomeFile file({.name = "sync.json",
                              .lock_name = "",
                              .max_bytes = kSyncStateMaxBytes,
                              .label = "sync state",
                              .mode = 0600,
                              .label_write_errors = false});
  return file;
}

}  // namespace

BASE_JSON_RECORD(SyncDiffer, visitSyncDiffer)
BASE_JSON_RECORD(SyncResult, visitSyncResult)
BASE_JSON_RECORD(SyncAccount, visitSyncAccount)
BASE_JSON_RECORD(syncStateDisk, visitSyncState)

base::Result<std::string> syncStatePath() { return syncFileOnDisk().Path(); }

// A missing file and an undecodable one both give the default state, and only a failed read is an
// error. Callers that must tell damage from absence need LoadSyncStatus.
base::Result<syncStateDisk> readSyncState() {
  ORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, syncFileOnDisk().Read());
  if (!text) return syncStateDisk{};
  auto st = base::DecodeObjectText<syncStateDisk>(*text, "syncStateDisk");
  // A damaged file is no state at all: sync reads as off.
  if (!st) return syncStateDisk{};
  return std::move(*st);
}

// A write killed before its rename leaves its temporary file, the sealed
// passphrase in it. sync.json has no lock that other processes take, so a
// write removes only those surely dead; turning sync off removes them all.
constexpr std::chrono::seconds kDeadWriteAge{60};

// Cleanup is best effort: without a path it does nothing, and no failure is reported. An age of
// zero spares no leftover, however recent.
void removeKilledWrites(std::chrono::seconds olderThan) {
  if (auto path = syncStatePath()) base::RemoveAtomicLeftovers(*path, olderThan);
}

base::Status writeSyncState(const syncStateDisk& st) {
  removeKilledWrites(kDeadWriteAge);
  return syncFileOnDisk().Write(base::Marshal(ToJson(st), 2) + "\n");
}

base::Result<syncSecret> loadSyncSecret(const syncDeps& deps) {
  ORVEL_ASSIGN_OR_RETURN(syncStateDisk st, readSyncState());
  // Enabled without a stored passphrase counts as off, the same rule LoadSyncStatus applies.
  if (!st.Enabled || st.PassphraseCT.empty()) return base::Fail(ErrSyncNotOn);
  ORVEL_ASSIGN_OR_RETURN(std::string key, deps.loadVaultKey());
  auto ct = base::Base64Decode(st.PassphraseCT);
  auto nonce = base::Base64Decode(st.PassphraseNonce);
  // The nonce length is checked before vaultOpen is called, so a malformed nonce is reported as
  // damage and not as a changed vault key.
  if (!ct || !nonce || nonce->size() != kSyncNonceSize) return base::Fail(errPassphraseDamaged);
  auto pass = deps.vaultOpen(key, *ct, *nonce);
  if (!pass) return base::Fail(errPassphraseUnreadable);
  // The state goes back with the passphrase, so the caller works from the same read of the file
  // that the secret came from.
  return syncSecret{std::move(*pass), std::move(st)};
}

// The passphrase is sealed before anything is written, so a vault failure leaves the existing file
// alone. The state starts empty, which also drops any earlier LastError.
base::Status saveSyncEnabled(const syncDeps& deps, const SyncAccount& account, std::string_view passphrase,
                             int64_t version, const SyncResult& result) {
  ORVEL_ASSIGN_OR_RETURN(std::string key, deps.loadVaultKey());
  ORVEL_ASSIGN_OR_RETURN(vaultSealed sealed, deps.vaultSeal(key, passphrase));
  syncStateDisk st;
  st.Enabled = true;
  st.Account = account;
  st.PassphraseCT = base::Base64Encode(sealed.Ciphertext);
  st.PassphraseNonce = base::Base64Encode(sealed.Nonce);
  st.Version = version;
  st.LastSync = deps.nowUTC();
  st.LastResult = result;
  return writeSyncState(st);
}

base::Status saveSyncResult(const syncDeps& deps, int64_t version, const SyncResult& result) {
  // Starting from the stored state keeps the account and sealed passphrase, which this call does
  // not receive and would otherwise erase.
  ORVEL_ASSIGN_OR_RETURN(syncStateDisk st, readSyncState());
  st.Version = version;
  st.LastSync = deps.nowUTC();
  st.LastError.clear();
  st.LastResult = result;
  return writeSyncState(st);
}

std::string syncErrorText(const base::Error& err) {
  std::string_view text = err.message();
  // For example, "qel: derive sync key" is stored as "derive sync key"; the 5 is the length of the
  // prefix.
  if (base::HasPrefix(text, "qel: ")) text.remove_prefix(5);
  return std::string(base::CutUTF8(text, kSyncErrorMaxBytes));
}

void recordSyncError(const base::Error& err) {
  auto st = readSyncState();
  // Without this check, a failure arriving after sync was turned off would create sync.json again.
  if (!st || !st->Enabled) return;
  st->LastError = syncErrorText(err);
  (void)writeSyncState(*st);
}

// Leftover temporary files go first, since they can hold the sealed passphrase too. A file that is
// already gone counts as success, so calling this twice is harmless.
base::Status clearSyncState() {
  auto path = syncStatePath();
  if (!path) return base::Fail(base::Wrap(path.error(), "qel: forget sync passphrase"));
  removeKilledWrites(std::chrono::seconds(0));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::Wrap(base::PathError("remove", *path, errno), "qel: forget sync passphrase"));
  return {};
}

SyncStatus LoadSyncStatus() {
  SyncStatus out;
  auto text = syncFileOnDisk().Read();
  if (!text) {
    out.Damaged = text.error().message();
    return out;
  }
  if (*text) {
    // The text is decoded here just to report damage, because readSyncState below would hide it by
    // returning the default state.
    if (auto decoded = base::DecodeObjectText<syncStateDisk>(**text, "syncStateDisk"); !decoded) {
      out.Damaged = decoded.error().message();
      return out;
    }
  }
  auto st = readSyncState();
  if (!st) return out;
  out.Enabled = st->Enabled && !st->PassphraseCT.empty();
  out.Account = st->Account;
  out.LastVersion = st->Version;
  out.LastSync = st->LastSync;
  out.LastError = st->LastError;
  out.Last = st->LastResult;
  return out;
}

}  // namespace qel
