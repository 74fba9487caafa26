// The cipher under the sealed-value form of sealing.h, the check for a
// missing key file, and the opening of a stored entry's secret.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qel/vault/sealing.h"
#include "qel/vault/vault_internal.h"

namespace qel {

// Under the vault lock: nothing when no value sealed under the key at
// `path` remains (vault.json, or `entries` when given, mcp-servers.json,
// sync.json); else the message that the key is missing and where those
// values are.
base::Status missingVaultKey(const std::string& path, const std::vector<storedEntry>* entries);

// An AES-256-GCM cipher over one key. The key bytes are wiped when the
// cipher goes.
class gcmCipher {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  gcmCipher(const gcmCipher& other) = default;
  gcmCipher& operator=(const gcmCipher& other) = default;
  ~gcmCipher();

  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kTagSize; }

  // The ciphertext of `plaintext` followed by its tag. `nonce` must be
  // NonceSize() bytes. Errors: "qel: gcm: ...".
  base::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const;
  // The plaintext of a ciphertext-with-tag; ErrMessageAuthFailed when it does
  // not authenticate (a changed byte, a short text, another key).
  base::Result<std::string> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  friend base::Result<gcmCipher> newGCM(std::string_view key);
  gcmCipher() = default;
  vaultKey key_{};
};

// A cipher over `key`, which must be 32 bytes ("qel: aes cipher: invalid key
// size N").
base::Result<gcmCipher> newGCM(std::string_view key);

// Opens the secret of a stored entry with `key`: its ciphertext and then its
// nonce are decoded from Base64 ("qel: <noun> %q is corrupt: %w") and
// opened ("qel: decrypt <noun> %q: %w"); %q is `name`.
base::Result<std::string> openEntrySecret(const storedEntry& e, const vaultKey& key, std::string_view noun,
                                          std::string_view name);

}  // namespace qel
