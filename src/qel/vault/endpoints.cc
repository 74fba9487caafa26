/*
 * Turns vault entries into maps of environment variables, either from the one best source for a
 * purpose or from all endpoints not reserved for media. vaultEndpointEnv takes the read lock,
 * reads the entries and passes them to selectForPurpose or runEnvironment; these pick entries
 * first and open only the secrets of those picked, through a secretOpener. The lock stays held
 * until the map is built, because the key is loaded during that step.
 */
#include "qel/vault/endpoints.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "qel/vault/endpoints_internal.h"
#include "qel/vault/providers.h"
#include "qel/vault/providers_internal.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"

namespace qel {

namespace {

using Env = std::map<std::string, std::string>;

// The best entry for `purpose` among `candidates` (file order): one for
// exactly the purpose beats one for "any"; within a class a strictly later
// creation time wins, and with equal times the earlier entry stays.
const storedEntry* bestFor(const std::vector<const storedEntry*>& candidates, std::string_view purpose) {
  const storedEntry* best = nullptr;
  for (const storedEntry* e : candidates) {
    std::string p = entryPurpose(*e);
    if (p != purpose && p != "any") continue;
    if (!best) {
      best = e;
      continue;
    }
    bool exact = p == purpose;
    // When the purpose is itself "any", both flags are true for every candidate and the creation
    // time alone decides.
    bool best_exact = entryPurpose(*best) == purpose;
    if (exact && !best_exact) {
      best = e;
    } else if (exact == best_exact && e->CreatedAt > best->CreatedAt) {
      best = e;
    }
  }
  return best;
}

// Opens an entry's secret for the routing; the key is loaded at the first
// entry that needs it.
class secretOpener {
 public:
  // Keeps a reference, so the entries must outlive the opener.
  explicit secretOpener(const std::vector<storedEntry>& entries) : entries_(entries) {}

  base::Result<std::string> Open(const storedEntry& e) {
    // Returning before the key is touched lets a vault without sealed secrets work with no key
    // file.
    if (e.Ciphertext.empty()) return std::string();
    if (!key_) {
      auto loaded = loadVaultKeyLocked(&entries_, realVaultDeps().random);
      if (!loaded) return base::Fail(loaded.error());
      key_ = *loaded;
    }
    return openEntrySecret(e, *key_, "vault endpoint", e.Label);
  }

 private:
  const std::vector<storedEntry>& entries_;
  std::optional<vaultKey> key_;
};

// Endpoints and usable cloud keys are ranked separately, so even an old "any" endpoint beats a
// newer key for the exact purpose. The pointers collected here point into `entries`, which must
// stay unchanged until the map is built.
base::Result<Env> selectForPurpose(const std::vector<storedEntry>& entries, std::string_view purpose) {
  std::vector<const storedEntry*> endpoints, keys;
  for (const auto& e : entries) {
    std::string kind = entryKind(e);
    if (kind == "endpoint") {
      endpoints.push_back(&e);
    } else if (kind == "key" && !cloudBaseURL(e.Provider).empty()) {
      keys.push_back(&e);
    }
  }
  std::string base_url, model;
  const storedEntry* chosen = bestFor(endpoints, purpose);
  if (chosen) {
    base_url = chosen->Endpoint;
    model = base::TrimSpace(chosen->Model);
  } else if ((chosen = bestFor(keys, purpose))) {
    base_url = cloudBaseURL(chosen->Provider);
    model = base::TrimSpace(chosen->Model);
    // The provider was found to have a base URL when the key was collected above, and the lookup
    // here relies on that.
    if (model.empty()) model = CloudProviderByID(chosen->Provider)->DefaultModel;
  } else {
    return Env();
  }
  secretOpener opener(entries);
  auto secret = opener.Open(*chosen);
  if (!secret) return base::Fail(secret.error());
  Env env;
  env["OPENAI_BASE_URL"] = base_url;
  if (!secret->empty()) env["OPENAI_API_KEY"] = std::move(*secret);
  if (!model.empty()) env[purposeModelVar(purpose)] = model;
  return env;
}

base::Result<Env> runEnvironment(const std::vector<storedEntry>& entries, std::string_view purpose) {
  // One endpoint per label, labels in the order they first appear.
  std::vector<std::pair<std::string, const storedEntry*>> kept;
  for (const auto& e : entries) {
    if (entryKind(e) != "endpoint") continue;
    std::string p = entryPurpose(e);
    if (mediaOnlyPurposes().contains(p)) continue;
    auto slot = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == e.Label; });
    if (slot == kept.end()) {
      kept.emplace_back(e.Label, &e);
    } else if (!(entryPurpose(*slot->second) == purpose && p != purpose)) {
      slot->second = &e;
    }
  }
  secretOpener opener(entries);
  Env env;
  for (const auto& [label, e] : kept) {
    env[label] = e->Endpoint;
    auto secret = opener.Open(*e);
    if (!secret) return base::Fail(secret.error());
    // Labels are unique in `kept` but key variables need not be: if two entries name the same one,
    // the later non-empty secret stays.
    if (!secret->empty() && !e->KeyVar.empty()) env[e->KeyVar] = std::move(*secret);
  }
  return env;
}

}  // namespace

const std::set<std::string, std::less<>>& mediaOnlyPurposes() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const std::set<std::string, std::less<>> set = {"stt", "tts", "image", "embedding"};
  return set;
}

std::string purposeModelVar(std::string_view purpose) {
  if (purpose == "chat") return "ORVEL_MASTER_CHAT_MODEL";
  if (purpose == "stt") return "ORVEL_MASTER_STT_MODEL";
  if (purpose == "tts") return "ORVEL_MASTER_TTS_MODEL";
  if (purpose == "image") return "ORVEL_MASTER_IMAGE_MODEL";
  return "ORVEL_MASTER_MODEL";
}

base::Result<Env> vaultEndpointEnv(std::string_view purpose, bool single) {
  auto lock = vaultLock::Acquire(vaultLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  auto entries = readVaultFile();
  if (!entries) return base::Fail(entries.error());
  return single ? selectForPurpose(*entries, purpose) : runEnvironment(*entries, purpose);
}

base::Result<Env> VaultRunEnv() { return vaultEndpointEnv("chat", false); }

base::Result<Env> VaultEnvForPurpose(std::string_view purpose) {
  auto p = NormalizePurpose(purpose);
  if (!p) return base::Fail(p.error());
  auto env = vaultEndpointEnv(*p, true);
  if (!env) return base::Fail(env.error());
  // Only a successful but empty selection falls back; errors have already returned. The first lock
  // is released by now, so VaultRunEnv takes its own and reads the file again.
  if (env->empty()) return VaultRunEnv();
  return env;
}

}  // namespace qel
