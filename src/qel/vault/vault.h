// The vault: the user's model credentials on this machine, in "vault.json"
// in the home folder. Key entries hold API keys for cloud providers; endpoint
// entries register OpenAI-compatible model endpoints (usually a local
// server). Every secret is sealed with AES-256-GCM under the per-machine key
// in "vault.key" beside it.
//
// Nothing is cached: every call reads the files afresh. One lock, held
// across the threads of this process and across processes, serialises
// every read and every read-change-write of vault.json and the first
// creation of vault.key. vault.json is replaced atomically, so a failed
// write keeps the previous vault. All checks come before the write, so a
// refused operation leaves the files as they were. No error text, listing
// or log line ever holds a secret, a nonce or a ciphertext.
//
// Errors common to every operation: the home folder's own error (unchanged),
// "qel: read vault: %w", "qel: parse vault: %w" (a vault.json that does not
// parse blocks every operation, adds included, and is never overwritten).
// Operations that seal or open a value add the errors of the vault key:
// "qel: read vault key: %w", "qel: vault key at %s is corrupt; remove it to
// reset the vault", "qel: write vault key: %w", and, when vault.key is
// missing while values sealed with it remain in vault.json, mcp-servers.json
// or sync.json (a fresh key could open none of them), "qel: vault key at %s
// is missing ...".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qel {

// An entry with the same label and purpose is already in the vault.
extern const base::Error ErrVaultEntryExists;
// A delete found no entry to remove.
extern const base::Error ErrNoVaultKey;

// One vault entry as listed: never its secret, nonce or ciphertext. JSON
// keys "kind", "label", "provider", "purpose", "note", "endpoint", "model",
// "key_var" (the last three left out when empty), "created_at".
struct VaultEntry {
  std::string Kind;      // "key", "endpoint", or a stored kind of another name
  std::string Label;     // the variable name the agent reads
  std::string Provider;  // a provider id (keys) or the endpoint's runtime
  std::string Purpose;   // a VaultPurposes value ("any" when stored empty)
  std::string Note;
  std::string Endpoint;  // the endpoint's base URL (endpoints only)
  std::string Model;
  std::string KeyVar;  // the API-key variable (endpoints only)
  base::SysTime CreatedAt;
};
base::Status decodeJSON(const base::OrderedJson& v, VaultEntry& out);
base::OrderedJson ToJson(const VaultEntry& in);

// One purpose an entry can be reserved for.
struct VaultPurpose {
  std::string Value;  // stored in entries
  std::string Label;  // shown to people
};

// The purposes, in the order the vault page offers them: any, chat, stt,
// tts, image, embedding.
std::span<const VaultPurpose> VaultPurposes();

// Trims and lower-cases `purpose`; empty becomes "any". Anything that is
// not a VaultPurposes value fails with "qel: %q is not a known purpose".
base::Result<std::string> NormalizePurpose(std::string_view purpose);

// The provider id whose key shape begins `key` (trimmed), if any. OpenAI's
// keys have no recognised shape.
std::optional<std::string> ProviderFromKeyShape(std::string_view key);

// Every entry, newest first; entries created at the same time keep their
// file order. No vault.json gives an empty list. Never creates vault.key.
base::Result<std::vector<VaultEntry>> VaultList();

// Nothing when vault.key is there or nothing sealed with it remains; else
// the error that a change would meet: the key is missing, and where the
// values only it opens are. Never creates vault.key.
base::Status VaultKeyCheck();

// Adds a key entry: `value` (trimmed) sealed under `label` (trimmed; it must
// be a variable name: not empty, no blanks, no slashes). Checks, in order:
// the label; an empty value ("qel: a value is required"); the purpose
// (NormalizePurpose); a value whose key shape names another provider than
// `provider` (trimmed) is refused with a message naming both; then an entry
// of any kind with the same label and purpose gives ErrVaultEntryExists.
// Creates the home folder, vault.key and vault.json as needed.
base::Status VaultAdd(std::string_view label, std::string_view provider, std::string_view value, std::string_view note,
                      std::string_view purpose, std::string_view model);

// Adds an endpoint entry. Empty `base_var` and `key_var` become
// "OPENAI_BASE_URL" and "OPENAI_API_KEY" and are checked like labels; `url`
// (trimmed, kept otherwise as typed) must parse, use http or https and name
// a host; an empty `provider` becomes "local". `api_key`, or the word
// "local" when it is empty, is sealed. The endpoint is not contacted. An
// entry with label `base_var` and the same purpose gives ErrVaultEntryExists.
base::Status VaultAddEndpoint(std::string_view base_var, std::string_view provider, std::string_view url,
                              std::string_view key_var, std::string_view api_key, std::string_view model,
                              std::string_view note, std::string_view purpose);

// Removes every entry whose label is `label` (trimmed), of any kind and
// purpose; ErrNoVaultKey (nothing written) when there is none.
base::Status VaultDelete(std::string_view label);

// Removes the first entry, in file order, with label `label` (trimmed) and
// the purpose (normalised first; an unknown one fails before anything is
// read; a stored empty purpose counts as "any"); ErrNoVaultKey when none.
base::Status VaultDeleteEntry(std::string_view label, std::string_view purpose);

// The secrets of the key entries named by `names` (trimmed, blanks
// dropped): for each label the last key entry in file order, whatever its
// purpose. Names without a key entry are absent; endpoint entries are
// never returned. An empty list reads no file. Errors: "qel: vault entry
// %q is corrupt: %w", "qel: decrypt vault entry %q: %w" (%q the name).
base::Result<std::map<std::string, std::string>> VaultResolve(const std::vector<std::string>& names);

}  // namespace qel
