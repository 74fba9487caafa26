/*
 * Adds, lists, deletes and resolves the credentials kept in vault.json. An add first turns its
 * arguments into a trimmed and checked draft, before any lock is taken; it then takes the lock,
 * reads the entries, looks for a clash and hands over to sealAndAppend, which seals the secret and
 * rewrites the whole list. Deletes also lock, read, change and rewrite. The lock sits in a local
 * variable until the function returns, so what was read still holds when the result is written.
 * Listing and deleting open no secret and do not load the vault key; adding and resolving do.
 */
#include "qel/vault/vault.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/net.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qel/vault/providers.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault_internal.h"

namespace qel {

const base::Error ErrVaultEntryExists =
    base::Error::New("qel: an entry with that label and purpose already exists in your vault");
const base::Error ErrNoVaultKey = base::Error::New("qel: no vault key with that label");

namespace {

// The table is a function-local static, built on first use and never changed, so the span that
// VaultPurposes hands out stays valid. Values are stored in lower case because NormalizePurpose
// compares them with lower-cased input.
const std::vector<VaultPurpose>& purposeTable() {
  static const std::vector<VaultPurpose> table = {
      {"any", "any (all uses)"}, {"chat", "chat / reasoning"},  {"stt", "voice-to-text (speech recognition)"},
      {"tts", "text-to-speech"}, {"image", "image generation"}, {"embedding", "embeddings"},
  };
  return table;
}

// A label and a purpose together identify a slot. The kind is not compared, so a key and an
// endpoint with the same label and purpose clash. Going through entryPurpose makes a stored empty
// purpose match "any".
bool sameSlot(const storedEntry& e, std::string_view label, std::string_view purpose) {
  return e.Label == label && entryPurpose(e) == purpose;
}

// Seals `secret` and appends `entry` with it; the last step of an add. The
// caller holds the vault lock and has read `entries`.
base::Status sealAndAppend(const vaultDeps& deps, std::vector<storedEntry>& entries, storedEntry entry,
                           std::string_view secret) {
  // The new entry is not in the list yet, so the key loader sees just the entries that vault.json
  // already held.
  auto key = loadVaultKeyLocked(&entries, deps.random);
  if (!key) return base::Fail(key.error());
  auto sealed = vaultSeal(secret, *key, deps.random);
  if (!sealed) return base::Fail(sealed.error());
  // Nonce and ciphertext are raw bytes, which JSON text can't carry as they are, hence Base64.
  // Both must be stored: without its nonce a ciphertext can't be opened again.
  entry.Nonce = base::Base64Encode(sealed->nonce);
  entry.Ciphertext = base::Base64Encode(sealed->ciphertext);
  entry.CreatedAt = deps.now();
  entries.push_back(std::move(entry));
  return writeVaultFile(entries);
}

// Holds the vault lock for a change, with the home folder made first.
base::Result<vaultLock> lockForAdd() { return vaultLock::Acquire(vaultLock::Mode::kCreate); }

}  // namespace

std::span<const VaultPurpose> VaultPurposes() { return purposeTable(); }

base::Result<std::string> NormalizePurpose(std::string_view purpose) {
  std::string p = base::ToLower(base::TrimSpaceView(purpose));
  if (p.empty()) return std::string("any");
  for (const auto& row : purposeTable())
    if (row.Value == p) return p;
  return base::Fail(base::Errorf("qel: {} is not a known purpose", base::Quote(p)));
}

// Callers trim first, so the blanks refused here are inner ones: "MY KEY" fails. The name is not
// held to identifier rules: "my-key" passes. The explicit length 2 in the second search is needed
// because a plain literal would end at its NUL, and then only "=" would be looked for.
base::Status validateEnvName(std::string_view name, std::string_view what) {
  if (name.empty())
    return base::Fail(
        base::Errorf("qel: a {} is required (the variable name the agent reads, e.g. OPENAI_API_KEY)", what));
  if (name.find_first_of(" \t\r\n/\\") != std::string_view::npos)
    return base::Fail(base::Errorf(
        "qel: the {} can't contain spaces or slashes — use the exact variable name the agent reads", what));
  // The name becomes NAME=value in a run's environment: a "=" in it would
  // move the split, a NUL end it, and invalid UTF-8 would be stored
  // replaced, under a name no agent asks for.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos || !base::ValidUTF8(name))
    return base::Fail(base::Errorf(
        "qel: the {} can't contain \"=\", a NUL character or invalid UTF-8 — use the exact variable name the agent "
        "reads",
        what));
  return {};
}

namespace {

// A vault value (a key, an endpoint's API key) is at most this long.
constexpr size_t kMaxVaultValue = 64u << 10;

// Counts bytes, not characters: 65536 pass and 65537 are refused. The message leaves the value
// out, as it is a secret.
base::Status checkValueSize(std::string_view value) {
  if (value.size() <= kMaxVaultValue) return {};
  return base::Fail(base::Error::New("qel: that value is too long for the vault (at most 64 KiB)"));
}

// Whether an http(s) address names a user or password before its host.
bool hasUserinfo(std::string_view url) {
  size_t start = url.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 2);
  // The cut must come before the search for "@", since one in a path, query or fragment names no
  // user. With no delimiter the position is npos, and substr then keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

// Any http or https host passes, local or not. The hand-made checks run before the full parse so
// that the common mistakes, a missing scheme or host, get a message of their own.
base::Status validateLocalEndpoint(std::string_view url) {
  if (url.empty())
    return base::Fail(base::Error::New("qel: a base URL is required (e.g. http://localhost:11434/v1 for Ollama)"));
  auto schemeError = [] {
    return base::Fail(base::Error::New("qel: the base URL must start with http:// or https://"));
  };
  auto hostError = [] {
    return base::Fail(base::Error::New("qel: the base URL is missing a host (e.g. http://localhost:11434/v1)"));
  };
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = std::string_view::npos;
  // Stops at the first character that can't belong to a scheme and records it only if it is a
  // colon after at least one character. "localhost:11434/v1" gives the scheme "localhost", refused
  // below; "http//x" stops at the slash and "://x" at once, both leaving no colon.
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return schemeError();
  std::string scheme = base::AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return schemeError();
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return hostError();
  // The search starts at 2 to skip the leading slashes. In "//localhost:11434/v1" the next slash
  // is at 17, so 15 characters remain: "localhost:11434". When nothing is found, npos - 2 is still
  // far beyond the end and substr clamps it.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (base::HostOf(authority).empty()) return hostError();
  if (auto parsed = httpclient::ParseURL(url); !parsed)
    return base::Fail(base::Wrap(parsed.error(), "qel: that base URL doesn't parse"));
  return {};
}

base::Status VaultKeyCheck() {
  auto lock = vaultLock::Acquire(vaultLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  ORVEL_ASSIGN_OR_RETURN(std::string path, vaultKeyPath());
  // Looks at existence only. The key is not read, so a corrupt vault.key passes this check and
  // shows up when a value is sealed or opened.
  if (base::PathExists(path)) return {};
  return missingVaultKey(path, nullptr);
}

base::Result<std::vector<VaultEntry>> VaultList() {
  auto lock = vaultLock::Acquire(vaultLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  std::vector<VaultEntry> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    // Filled by position, in the order VaultEntry declares its fields: most are strings, so
    // swapping two there would compile and mix up the values. Nonce and ciphertext are left
    // behind, and the helpers put "key" and "any" in place of an empty kind and purpose.
    out.push_back(VaultEntry{entryKind(e), e.Label, e.Provider, entryPurpose(e), e.Note, e.Endpoint, e.Model, e.KeyVar,
                             e.CreatedAt});
  }
  // The comparison must stay strict: ">=" would break the ordering rule that the sort relies on,
  // and entries of equal time would lose their file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const VaultEntry& a, const VaultEntry& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

// Returns the draft in its stored form, so the duplicate check and the entry use the same trimmed
// label and normalised purpose.
base::Result<vaultKeyDraft> checkVaultAdd(std::string_view label_arg, std::string_view provider,
                                          std::string_view value_arg, std::string_view purpose_arg) {
  vaultKeyDraft d;
  d.Label = base::TrimSpace(label_arg);
  d.Value = base::TrimSpace(value_arg);
  if (auto s = validateEnvName(d.Label, "label"); !s) return base::Fail(s.error());
  if (d.Value.empty()) return base::Fail(base::Error::New("qel: a value is required"));
  if (auto s = checkValueSize(d.Value); !s) return base::Fail(s.error());
  auto purpose = NormalizePurpose(purpose_arg);
  if (!purpose) return base::Fail(purpose.error());
  d.Purpose = std::move(*purpose);
  d.Provider = base::TrimSpace(provider);
  // A key without a recognised shape passes with whatever provider was given, even an empty one.
  // The comparison is exact, so the provider must be spelled like the id. The message quotes the
  // provider but never the key.
  if (auto shape = ProviderFromKeyShape(d.Value); shape && *shape != d.Provider) {
    auto row = CloudProviderByID(*shape);
    return base::Fail(base::Errorf(
        "qel: this looks like a {} key, but you picked provider {} — the provider decides which API the key is "
        "sent to, so pick {} instead",
        row ? row->Label : *shape, base::Quote(provider), base::Quote(*shape)));
  }
  return d;
}

base::Status vaultAddWith(const vaultDeps& deps, std::string_view label_arg, std::string_view provider,
                          std::string_view value_arg, std::string_view note, std::string_view purpose_arg,
                          std::string_view model) {
  auto draft = checkVaultAdd(label_arg, provider, value_arg, purpose_arg);
  if (!draft) return base::Fail(draft.error());

  // Held from before the read until after the write. Were it released in between, two adds could
  // both find the slot free, or the later write could drop the entry of the earlier one.
  auto lock = lockForAdd();
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries)
    if (sameSlot(e, draft->Label, draft->Purpose)) return base::Fail(ErrVaultEntryExists);
  // Kind stays empty for a key entry: it is left out of the JSON, and entryKind reads it back as
  // "key".
  storedEntry entry;
  entry.Label = draft->Label;
  entry.Provider = draft->Provider;
  entry.Purpose = draft->Purpose;
  entry.Note = base::TrimSpace(note);
  entry.Model = base::TrimSpace(model);
  return sealAndAppend(deps, *entries, std::move(entry), draft->Value);
}

base::Status VaultAdd(std::string_view label, std::string_view provider, std::string_view value, std::string_view note,
                      std::string_view purpose, std::string_view model) {
  return vaultAddWith(realVaultDeps(), label, provider, value, note, purpose, model);
}

base::Result<vaultEndpointDraft> checkVaultAddEndpoint(std::string_view base_var_arg, std::string_view url_arg,
                                                       std::string_view key_var_arg, std::string_view api_key_arg,
                                                       std::string_view purpose_arg) {
  vaultEndpointDraft d;
  d.BaseVar = base::TrimSpace(base_var_arg);
  d.KeyVar = base::TrimSpace(key_var_arg);
  d.APIKey = base::TrimSpace(api_key_arg);
  // The default must be filled in before the check, because validateEnvName refuses an empty name.
  // The same goes for the key variable below.
  if (d.BaseVar.empty()) d.BaseVar = "OPENAI_BASE_URL";
  if (auto s = validateEnvName(d.BaseVar, "base-URL variable"); !s) return base::Fail(s.error());
  if (d.KeyVar.empty()) d.KeyVar = "OPENAI_API_KEY";
  if (auto s = validateEnvName(d.KeyVar, "api-key variable"); !s) return base::Fail(s.error());
  d.URL = base::TrimSpace(url_arg);
  if (auto s = validateLocalEndpoint(d.URL); !s) return base::Fail(s.error());
  // The address is kept as it is, unsealed, and shown: a secret in it
  // would be too.
  if (hasUserinfo(d.URL)) {
    return base::Fail(
        base::Error::New("qel: the base URL can't carry a user name or password — put the key in the API key field"));
  }
  // An empty API key passes, unlike an empty value in checkVaultAdd; vaultAddEndpointWith puts a
  // placeholder in its place.
  if (auto s = checkValueSize(d.APIKey); !s) return base::Fail(s.error());
  auto purpose = NormalizePurpose(purpose_arg);
  if (!purpose) return base::Fail(purpose.error());
  d.Purpose = std::move(*purpose);
  return d;
}

base::Status vaultAddEndpointWith(const vaultDeps& deps, std::string_view base_var_arg, std::string_view provider_arg,
                                  std::string_view url_arg, std::string_view key_var_arg, std::string_view api_key_arg,
                                  std::string_view model, std::string_view note, std::string_view purpose_arg) {
  auto draft = checkVaultAddEndpoint(base_var_arg, url_arg, key_var_arg, api_key_arg, purpose_arg);
  if (!draft) return base::Fail(draft.error());
  std::string provider = base::TrimSpace(provider_arg);

  auto lock = lockForAdd();
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries)
    if (sameSlot(e, draft->BaseVar, draft->Purpose)) return base::Fail(ErrVaultEntryExists);
  storedEntry entry;
  // This kind keeps the entry out of VaultResolve, which picks up entries of kind "key" only.
  entry.Kind = "endpoint";
  entry.Label = draft->BaseVar;
  entry.Provider = provider.empty() ? "local" : provider;
  entry.Purpose = draft->Purpose;
  entry.Endpoint = draft->URL;
  entry.Model = base::TrimSpace(model);
  entry.KeyVar = draft->KeyVar;
  entry.Note = base::TrimSpace(note);
  // Sealing a placeholder gives an endpoint without a key a nonce and ciphertext like the other
  // entries.
  return sealAndAppend(deps, *entries, std::move(entry), draft->APIKey.empty() ? std::string("local") : draft->APIKey);
}

base::Status VaultAddEndpoint(std::string_view base_var, std::string_view provider, std::string_view url,
                              std::string_view key_var, std::string_view api_key, std::string_view model,
                              std::string_view note, std::string_view purpose) {
  return vaultAddEndpointWith(realVaultDeps(), base_var, provider, url, key_var, api_key, model, note, purpose);
}

base::Status VaultDelete(std::string_view label_arg) {
  std::string label = base::TrimSpace(label_arg);
  auto lock = vaultLock::Acquire(vaultLock::Mode::kChange);
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  std::vector<storedEntry> kept;
  kept.reserve(entries->size());
  for (auto& e : *entries)
    if (e.Label != label) kept.push_back(std::move(e));
  // Moving elements out leaves the old vector's size unchanged, so the sizes can still be
  // compared. With labels A, A, B, deleting A keeps 1 of 3 and writes; deleting C keeps 3 of 3 and
  // reports that nothing matched.
  if (kept.size() == entries->size()) return base::Fail(ErrNoVaultKey);
  return writeVaultFile(kept);
}

base::Status VaultDeleteEntry(std::string_view label_arg, std::string_view purpose_arg) {
  std::string label = base::TrimSpace(label_arg);
  auto purpose = NormalizePurpose(purpose_arg);
  if (!purpose) return base::Fail(purpose.error());
  auto lock = vaultLock::Acquire(vaultLock::Mode::kChange);
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const storedEntry& e) { return sameSlot(e, label, *purpose); });
  if (it == entries->end()) return base::Fail(ErrNoVaultKey);
  entries->erase(it);
  return writeVaultFile(*entries);
}

base::Result<std::map<std::string, std::string>> VaultResolve(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  if (names.empty()) return out;
  auto lock = vaultLock::Acquire(vaultLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  // The last key entry of each label, in file order.
  std::map<std::string, const storedEntry*, std::less<>> keys;
  // A later entry overwrites an earlier one with the same label. The map points into the entry
  // list, so the list must not be changed while the map is in use.
  for (const auto& e : *entries)
    if (entryKind(e) == "key") keys[e.Label] = &e;
  std::optional<vaultKey> key;
  for (const auto& raw : names) {
    std::string name = base::TrimSpace(raw);
    if (name.empty()) continue;
    auto found = keys.find(name);
    if (found == keys.end()) continue;
    // Loaded at the first match and reused for the rest. If no name matches, vault.key is not
    // needed, and a missing or corrupt one does not fail the call.
    if (!key) {
      auto loaded = loadVaultKeyLocked(&*entries, realVaultDeps().random);
      if (!loaded) return base::Fail(loaded.error());
      key = *loaded;
    }
    auto secret = openEntrySecret(*found->second, *key, "vault entry", name);
    // One secret that can't be opened fails the whole call; the secrets already collected are not
    // returned.
    if (!secret) return base::Fail(secret.error());
    out[name] = std::move(*secret);
  }
  return out;
}

}  // namespace qel
