#include <chrono>
#include <exception>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "qel/home/config.h"
#include "qel/home/home_file.h"
#include "qel/home/trust.h"
#include "qel/vault/vault_internal.h"

namespace qel {

namespace {

// vault.json holds a handful of entries; a file far past this is not one.
constexpr int64_t kMaxVaultBytes = 16 << 20;

LockedHomeFile& vaultFileOnDisk() {
  static LockedHomeFile file(
      {.name = "vault.json", .lock_name = kVaultLockName, .max_bytes = kMaxVaultBytes, .label = "vault", .mode = 0600});
  return file;
}

template <typename V, typename R>
void visitStoredEntry(V& v, R& r) {
  v("kind", r.Kind, base::kOmitEmpty);
  v("label", r.Label);
  v("provider", r.Provider);
  v("purpose", r.Purpose, base::kOmitEmpty);
  v("note", r.Note);
  v("endpoint", r.Endpoint, base::kOmitEmpty);
  v("model", r.Model, base::kOmitEmpty);
  v("key_var", r.KeyVar, base::kOmitEmpty);
  v("nonce", r.Nonce);
  v("ciphertext", r.Ciphertext);
  v("created_at", r.CreatedAt);
}

template <typename V, typename R>
void visitVaultFile(V& v, R& r) {
  v("entries", r.Entries);
}

template <typename V, typename R>
void visitVaultEntry(V& v, R& r) {
  v("kind", r.Kind);
  v("label", r.Label);
  v("provider", r.Provider);
  v("purpose", r.Purpose);
  v("note", r.Note);
  v("endpoint", r.Endpoint, base::kOmitEmpty);
  v("model", r.Model, base::kOmitEmpty);
  v("key_var", r.KeyVar, base::kOmitEmpty);
  v("created_at", r.CreatedAt);
}

base::Result<std::string> inHome(std::string_view name) {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, name);
}

// A parse error without the text it quotes: the parser's "last read" part
// may hold a piece of a nonce or a ciphertext.
base::Error parseError(const base::Error& e) {
  return base::Errorf("qel: parse vault: {}", base::WithoutQuotedInput(e));
}

}  // namespace

BASE_JSON_RECORD(storedEntry, visitStoredEntry)
BASE_JSON_RECORD(vaultFile, visitVaultFile)
BASE_JSON_RECORD(VaultEntry, visitVaultEntry)

std::string entryKind(const storedEntry& e) { return e.Kind.empty() ? "key" : e.Kind; }

std::string entryPurpose(const storedEntry& e) { return e.Purpose.empty() ? "any" : e.Purpose; }

base::Result<std::string> vaultPath() { return vaultFileOnDisk().Path(); }

base::Result<std::string> vaultKeyPath() { return inHome("vault.key"); }

base::Result<std::vector<storedEntry>> readVaultFile() {
  ORVEL_ASSIGN_OR_RETURN(std::optional<std::string> text, vaultFileOnDisk().Read());
  if (!text) return std::vector<storedEntry>();
  auto file = base::DecodeObjectText<vaultFile>(*text, "vaultFile");
  if (!file) return base::Fail(parseError(file.error()));
  return std::move(file->Entries);
}

base::Status writeVaultFile(const std::vector<storedEntry>& entries) {
  std::string data;
  try {
    data = base::Marshal(ToJson(vaultFile{entries}), 2);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: encode vault: {}", e.what()));
  }
  // Replaced through a temporary file: a torn write or a full disk must not
  // leave every credential unreadable.
  return vaultFileOnDisk().Write(data);
}

base::Result<vaultLock> vaultLock::Acquire(Mode mode) {
  // Every use of the vault takes this lock first: a home that another
  // account can change (it could swap the key or the entries) is refused
  // here, before anything of the vault is read or written.
  // An add may make the home first: asked again then, as what stands there
  // now may have been made by another account meanwhile.
  ORVEL_ASSIGN_OR_RETURN(std::string home, Home());
  ORVEL_ASSIGN_OR_RETURN(bool existed, CheckTrusted("the home folder", home));
  ORVEL_ASSIGN_OR_RETURN(base::FileLock lock, vaultFileOnDisk().Lock(mode));
  if (!existed && mode == Mode::kCreate) ORVEL_TRY(CheckTrusted("the home folder", home));
  return vaultLock(std::move(lock));
}

const vaultDeps& realVaultDeps() {
  static const vaultDeps deps{[] { return std::chrono::system_clock::now(); }, base::RandomBytes};
  return deps;
}

}  // namespace qel
