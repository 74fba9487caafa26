// vault.json as stored, its lock and the checks that the vault's adds
// make, for the code that reads the stored entries and merges into them
// beside the vault's own operations (credential sync). Every value
// returned is the caller's; the secrets in it stay sealed (sealing.h opens
// them).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "qel/home/home_file.h"

namespace qel {

// One element of "entries" in vault.json; fields in written order.
struct storedEntry {
  std::string Kind;         // "kind", left out when empty (a key entry)
  std::string Label;        // "label"
  std::string Provider;     // "provider"
  std::string Purpose;      // "purpose", left out when empty (read as "any")
  std::string Note;         // "note"
  std::string Endpoint;     // "endpoint", left out when empty
  std::string Model;        // "model", left out when empty
  std::string KeyVar;       // "key_var", left out when empty
  std::string Nonce;        // "nonce": standard Base64 of the 12-byte nonce
  std::string Ciphertext;   // "ciphertext": standard Base64 of ciphertext + tag
  base::SysTime CreatedAt;  // "created_at": RFC 3339 in UTC, nanoseconds trimmed
};
base::Status decodeJSON(const base::OrderedJson& v, storedEntry& out);
base::OrderedJson ToJson(const storedEntry& in);

// The entries of vault.json in file order; none when the file does not
// exist. Errors: "qel: read vault: %w", "qel: parse vault: %w" (the parse
// error without any text of the file). The caller holds the vault lock.
base::Result<std::vector<storedEntry>> readVaultFile();
// Writes vault.json whole: two-space indent, no trailing newline, 0600,
// replaced atomically; the folder is created 0700 when missing. Errors:
// "qel: create config dir: %w", "qel: encode vault: %w", "qel: write
// vault: %w". The caller holds the vault lock.
base::Status writeVaultFile(const std::vector<storedEntry>& entries);

// The vault lock: a mutex for the threads of this process and a flock on
// ".vault.lock" in the home folder for other processes. Readers take the
// flock only once the lock file exists (a reader never creates a file);
// changers whenever the home folder exists; adds make the folder first
// (LockedHomeFile::Lock). A home folder that another account can change
// is refused first (qel/home/trust.h). Errors: that refusal, "qel: lock
// vault: %w", for an add "qel: create config dir: %w" (or the home
// folder's error).
class vaultLock {
 public:
  using Mode = LockedHomeFile::Mode;
  static base::Result<vaultLock> Acquire(Mode mode);

 private:
  explicit vaultLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

// Where the vault's times and random bytes come from; tests pass fixed
// ones to get the same file bytes on every run.
struct vaultDeps {
  std::function<base::SysTime()> now;
  std::function<std::string(size_t)> random;
};
// The clock and the secure random source.
const vaultDeps& realVaultDeps();

// A variable name: not empty ("qel: a %s is required (the variable name the
// agent reads, e.g. OPENAI_API_KEY)"), without space, tab, CR, LF, "/" or
// "\" ("qel: the %s can't contain spaces or slashes — use the exact variable
// name the agent reads"), and one that a process environment can carry:
// without "=" or NUL, in valid UTF-8 ("qel: the %s can't contain \"=\", a
// NUL character or invalid UTF-8 — use the exact variable name the agent
// reads"); `what` is the noun for %s.
base::Status validateEnvName(std::string_view name, std::string_view what);

// An endpoint's base URL: not empty, a URL that parses, scheme http or
// https (any letter case), a host. Nothing else is checked.
base::Status validateLocalEndpoint(std::string_view url);

// What VaultAdd checks before it takes the lock, and the values it then
// stores: the label and value trimmed, the purpose normalised, the
// provider trimmed. The errors are VaultAdd's (vault.h), the same texts;
// ErrVaultEntryExists, which needs the file, is not among them.
struct vaultKeyDraft {
  std::string Label, Provider, Purpose, Value;
};
base::Result<vaultKeyDraft> checkVaultAdd(std::string_view label, std::string_view provider, std::string_view value,
                                          std::string_view purpose);
// The same for VaultAddEndpoint: the variable names trimmed (with their
// defaults), the URL and API key trimmed, the purpose normalised.
struct vaultEndpointDraft {
  std::string BaseVar, URL, KeyVar, APIKey, Purpose;
};
base::Result<vaultEndpointDraft> checkVaultAddEndpoint(std::string_view baseVar, std::string_view url,
                                                       std::string_view keyVar, std::string_view apiKey,
                                                       std::string_view purpose);

}  // namespace qel
