// The vault key and the sealed-value form that every credential of the
// program uses: AES-256-GCM with a fresh 12-byte nonce, a 16-byte tag and no
// associated data; the nonce and the ciphertext-with-tag are kept apart as
// two standard Base64 strings. The vault's entries, the MCP servers'
// secrets, their OAuth tokens and the saved sync passphrase are all sealed
// this way with the same key. Values returned are the caller's; a key is
// 32 bytes the caller keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qel/vault/vault_file.h"

namespace qel {

// The 32-byte vault key.
using vaultKey = std::array<uint8_t, 32>;

// A failed GCM authentication: the value was changed, or sealed under
// another key. Returned as it is by vaultOpen.
extern const base::Error ErrMessageAuthFailed;

// One sealed value, as bytes.
struct sealedValue {
  std::string ciphertext;  // ciphertext followed by the 16-byte tag
  std::string nonce;       // 12 bytes
};

// Seals `plaintext` under `key` with a fresh nonce drawn from `random`.
base::Result<sealedValue> vaultSeal(std::string_view plaintext, const vaultKey& key,
                                    const std::function<std::string(size_t)>& random);
// vaultSeal with the secure random source.
base::Result<sealedValue> vaultSeal(std::string_view plaintext, const vaultKey& key);
// Opens a sealed value. A nonce of another length than 12 bytes fails with
// "qel: nonce length mismatch"; a value that does not authenticate with
// ErrMessageAuthFailed itself.
base::Result<std::string> vaultOpen(std::string_view ciphertext, std::string_view nonce, const vaultKey& key);

// The vault key from vault.key, created on first use: 32 random bytes
// written as standard Base64 (44 characters, no newline, 0600, the folder
// made 0700). The file appears whole or not at all and is never replaced: a
// process that loses the race to create it reads the winner's key. When the
// file is missing while anything sealed with it remains (entries of
// vault.json, MCP secrets and OAuth tokens in mcp-servers.json, the sync
// passphrase in sync.json), or while an mcp-servers.json that does not
// parse names sealed values, no key is made and the call fails (a new key could open none of
// them, and would lock them out for good once something is sealed with it). A file that is not
// Base64 of exactly 32 bytes (white space around it allowed) is corrupt and
// left as it is. Takes the vault lock.
base::Result<vaultKey> loadVaultKey();

// loadVaultKey for a caller that holds the vault lock (vault_file.h).
// `entries` are the vault's entries when the caller has read them already
// (nullptr: read them when the key file is missing); new key bytes come
// from `random` (realVaultDeps().random outside tests).
base::Result<vaultKey> loadVaultKeyLocked(const std::vector<storedEntry>* entries,
                                          const std::function<std::string(size_t)>& random);

}  // namespace qel
