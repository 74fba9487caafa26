// The vault's own pieces beyond what vault_file.h, sealing.h and
// keyshape.h offer the other libraries: the whole file's record, its
// paths, the adds with their clock and random source, the key shapes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qel/vault/keyshape.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_file.h"

namespace qel {

// The whole of vault.json: {"entries": [...]}, entries in file order.
struct vaultFile {
  std::vector<storedEntry> Entries;
};
base::Status decodeJSON(const base::OrderedJson& v, vaultFile& out);
base::OrderedJson ToJson(const vaultFile& in);

// The entry's kind with an empty one read as "key".
std::string entryKind(const storedEntry& e);
// The entry's purpose with an empty one read as "any".
std::string entryPurpose(const storedEntry& e);

// "vault.json" and "vault.key" in the home folder, or the home folder's
// error unchanged.
base::Result<std::string> vaultPath();
base::Result<std::string> vaultKeyPath();
// The lock file beside them.
inline constexpr std::string_view kVaultLockName = ".vault.lock";

// VaultAdd and VaultAddEndpoint with their time and random bytes from `deps`.
base::Status vaultAddWith(const vaultDeps& deps, std::string_view label, std::string_view provider,
                          std::string_view value, std::string_view note, std::string_view purpose,
                          std::string_view model);
base::Status vaultAddEndpointWith(const vaultDeps& deps, std::string_view base_var, std::string_view provider,
                                  std::string_view url, std::string_view key_var, std::string_view api_key,
                                  std::string_view model, std::string_view note, std::string_view purpose);

// One recognised API-key shape: the fixed leading characters of a vendor's
// keys and its provider id.
struct keyShape {
  std::string_view prefix;
  std::string_view provider;
};
// The shapes, searched in this order.
std::span<const keyShape> keyShapes();

}  // namespace qel
