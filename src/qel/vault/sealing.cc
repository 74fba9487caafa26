#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/libcrypto.h"
#include "qel/vault/sealing_internal.h"

namespace qel {

const base::Error ErrMessageAuthFailed = base::Error::New("message authentication failed");

namespace {

// vault.key holds 44 characters; anything far larger is not a key.
constexpr int64_t kMaxKeyFileBytes = 64 << 10;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kDirMode = 0700;
// A temporary file of a key creation this old belongs to a process that
// died before it was linked or removed: no creation takes this long. A
// younger one may be another process's that is making the key right now
// (readers of a home without a lock file make it unqueued).
constexpr std::chrono::seconds kKeyLeftoverAge{60};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Error gcmError(std::string_view step) { return base::Errorf("qel: gcm: {} failed", step); }

base::Error corruptKey(const std::string& path) {
  return base::Errorf("qel: vault key at {} is corrupt; remove it to reset the vault", path);
}

// The key in the text of vault.key: standard Base64 of 32 bytes, padded,
// white space around it allowed.
base::Result<vaultKey> decodeKeyText(std::string_view text, const std::string& path) {
  auto raw = base::Base64Decode(base::TrimSpaceView(text));
  if (!raw || raw->size() != vaultKey().size()) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return base::Fail(corruptKey(path));
  }
  vaultKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

// The key in vault.key; none when the file does not exist. A vault.key
// that is not this account's own (a link, another account's file, no
// regular file) is never used: another account that could write the home
// folder would otherwise know the key everything is sealed with. It is
// moved aside, said in one line on standard error, and reads as none, so
// the rules of a missing key apply. Errors are worded for the caller:
// "qel: read vault key: %w" or the corrupt key.
base::Result<std::optional<vaultKey>> readKeyFile(const std::string& path) {
  auto text = base::ReadOwnSecretFile(path, kMaxKeyFileBytes, kKeyMode);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::optional<vaultKey>();
    if (text.error().Is(base::ErrTooLarge)) return base::Fail(corruptKey(path));
    if (text.error().Is(base::ErrNotOwnFile)) {
      auto aside = base::MoveAside(path);
      if (!aside)
        return base::Fail(base::Wrapf(aside.error(), "qel: vault key: {}: not used, and {}", text.error().message(),
                                      aside.error().message()));
      std::fputs(fmt::format("vault: {}: not used; moved it to {}\n", text.error().message(), *aside).c_str(), stderr);
      return std::optional<vaultKey>();
    }
    return base::Fail(base::Wrap(text.error(), "qel: read vault key"));
  }
  auto key = decodeKeyText(*text, path);
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return base::Fail(key.error());
  return std::optional<vaultKey>(*key);
}

// Values sealed with the vault key outside vault.json, in the files beside
// it: the MCP servers' secrets and OAuth tokens in mcp-servers.json and the
// saved sync passphrase in sync.json. Read here by their keys, as those
// files are written, because the registry and sync sit above the vault.
struct sealedBeside {
  size_t mcp = 0;               // sealed secrets and tokens in mcp-servers.json
  bool syncPassphrase = false;  // sync.json holds the sealed passphrase
};

constexpr int64_t kMaxBesideBytes = 16 << 20;

base::Result<sealedBeside> countSealedBeside(const std::string& dir) {
  sealedBeside out;
  const std::string mcpPath = base::JoinPath(dir, "mcp-servers.json");
  auto mcp = base::ReadFileLimit(mcpPath, kMaxBesideBytes, base::FileKind::kRegular);
  if (mcp) {
    auto doc = base::Parse(*mcp);
    if (!doc) {
      // A registry that does not parse but names sealed values may still
      // hold them: no new key is made over it.
      for (std::string_view key : {"\"ciphertext\"", "\"oauth_access\"", "\"oauth_refresh\""}) {
        if (mcp->find(key) == std::string::npos) continue;
        return base::Fail(
            base::Errorf("qel: vault key at {} is missing, and {} cannot be read to tell whether it "
                         "holds values sealed with it; put the key file back, or repair that file",
                         base::JoinPath(dir, "vault.key"), mcpPath));
      }
    }
    const base::Json* servers = nullptr;
    if (doc && doc->is_object()) {
      if (auto it = doc->find("servers"); it != doc->end() && it->is_array()) servers = &*it;
    }
    if (servers) {
      for (const auto& row : *servers) {
        if (!row.is_object()) continue;
        for (const char* key : {"ciphertext", "oauth_access", "oauth_refresh"}) {
          auto v = row.find(key);
          if (v != row.end() && v->is_string() && !v->get_ref<const std::string&>().empty()) out.mcp++;
        }
      }
    }
  } else if (!mcp.error().Is(base::ErrNotExist) && !base::IsDir(mcpPath)) {
    // A folder in the registry's place holds no sealed value; an
    // unreadable file may.
    return base::Fail(base::Wrap(mcp.error(), "qel: read mcp registry"));
  }
  // A sync.json that does not parse reads as sync off everywhere, so its
  // passphrase is lost already.
  if (auto sync = base::ReadFileLimit(base::JoinPath(dir, "sync.json"), kMaxBesideBytes, base::FileKind::kRegular)) {
    auto doc = base::Parse(*sync);
    if (doc && doc->is_object()) {
      auto v = doc->find("passphrase_ct");
      out.syncPassphrase = v != doc->end() && v->is_string() && !v->get_ref<const std::string&>().empty();
    }
  }
  return out;
}

}  // namespace

gcmCipher::~gcmCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<gcmCipher> newGCM(std::string_view key) {
  if (key.size() != vaultKey().size())
    return base::Fail(base::Errorf("qel: aes cipher: invalid key size {}", key.size()));
  if (auto loaded = crypto::LoadLibcrypto(); !loaded) return base::Fail(base::Wrap(loaded.error(), "qel: aes cipher"));
  gcmCipher c;
  std::memcpy(c.key_.data(), key.data(), key.size());
  return c;
}

base::Result<std::string> gcmCipher::Seal(std::string_view nonce, std::string_view plaintext) const {
  if (nonce.size() != kNonceSize) return base::Fail(base::Error::New("qel: nonce length mismatch"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(gcmError("context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) != 1)
    return base::Fail(gcmError("init"));
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
    return base::Fail(gcmError("encrypt"));
  if (EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1) return base::Fail(gcmError("encrypt"));
  n += tail;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + n) != 1)
    return base::Fail(gcmError("tag"));
  out.resize(static_cast<size_t>(n) + kTagSize);
  return out;
}

base::Result<std::string> gcmCipher::Open(std::string_view nonce, std::string_view sealed) const {
  if (nonce.size() != kNonceSize) return base::Fail(base::Error::New("qel: nonce length mismatch"));
  if (sealed.size() < kTagSize) return base::Fail(ErrMessageAuthFailed);
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(gcmError("context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) != 1)
    return base::Fail(gcmError("init"));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), dst, &n, bytes(body), static_cast<int>(body.size())) != 1)
    return base::Fail(gcmError("decrypt"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return base::Fail(gcmError("tag"));
  if (EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(ErrMessageAuthFailed);
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

base::Result<sealedValue> vaultSeal(std::string_view plaintext, const vaultKey& key,
                                    const std::function<std::string(size_t)>& random) {
  auto cipher = newGCM(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!cipher) return base::Fail(cipher.error());
  sealedValue v;
  v.nonce = random(cipher->NonceSize());
  if (v.nonce.size() != cipher->NonceSize())
    return base::Fail(base::Errorf("qel: nonce: short read of {} bytes", v.nonce.size()));
  auto sealed = cipher->Seal(v.nonce, plaintext);
  if (!sealed) return base::Fail(sealed.error());
  v.ciphertext = std::move(*sealed);
  return v;
}

base::Result<sealedValue> vaultSeal(std::string_view plaintext, const vaultKey& key) {
  return vaultSeal(plaintext, key, realVaultDeps().random);
}

base::Result<std::string> vaultOpen(std::string_view ciphertext, std::string_view nonce, const vaultKey& key) {
  auto cipher = newGCM(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!cipher) return base::Fail(cipher.error());
  return cipher->Open(nonce, ciphertext);
}

base::Status missingVaultKey(const std::string& path, const std::vector<storedEntry>* entries) {
  std::vector<storedEntry> read;
  if (!entries) {
    auto got = readVaultFile();
    if (!got) return base::Fail(got.error());
    read = std::move(*got);
    entries = &read;
  }
  size_t sealed = 0;
  for (const auto& e : *entries)
    if (!e.Ciphertext.empty()) sealed++;
  auto beside = countSealedBeside(base::DirName(path));
  if (!beside) return base::Fail(beside.error());
  if (sealed > 0 && beside->mcp == 0 && !beside->syncPassphrase)
    return base::Fail(base::Errorf(
        "qel: vault key at {} is missing, but the vault holds {} sealed {} that only that key opens; put the "
        "key file back, or delete those entries to start a new vault",
        path, sealed, sealed == 1 ? "entry" : "entries"));
  if (sealed > 0 || beside->mcp > 0 || beside->syncPassphrase) {
    std::vector<std::string> where;
    if (sealed > 0) where.push_back(fmt::format("{} in vault.json", sealed));
    if (beside->mcp > 0) where.push_back(fmt::format("{} in mcp-servers.json", beside->mcp));
    if (beside->syncPassphrase) where.emplace_back("the sync passphrase in sync.json");
    return base::Fail(base::Errorf(
        "qel: vault key at {} is missing, but values sealed with it remain ({}) that only that key opens; put "
        "the key file back, or remove them (delete those entries and MCP servers, turn sync off) to start a "
        "new vault",
        path, base::Join(where, ", ")));
  }
  return {};
}

base::Result<vaultKey> loadVaultKeyLocked(const std::vector<storedEntry>* entries,
                                          const std::function<std::string(size_t)>& random) {
  auto path = vaultKeyPath();
  if (!path) return base::Fail(path.error());
  // Each holds a copy of a key (of the one in vault.key, when the creation
  // died after its link): none is left lying about.
  base::RemoveAtomicLeftovers(*path, kKeyLeftoverAge);
  auto existing = readKeyFile(*path);
  if (!existing) return base::Fail(existing.error());
  if (*existing) return **existing;

  // No key yet. A fresh one is made only when nothing sealed exists: a new
  // key could open none of the entries, and making one would hide that the
  // real key is gone.
  if (auto missing = missingVaultKey(*path, entries); !missing) return base::Fail(missing.error());

  if (auto s = base::MkdirAll(base::DirName(*path), kDirMode); !s)
    return base::Fail(base::Wrap(s.error(), "qel: create config dir"));
  std::string raw = random(vaultKey().size());
  if (raw.size() != vaultKey().size())
    return base::Fail(base::Errorf("qel: generate vault key: short read of {} bytes", raw.size()));
  std::string text = base::Base64Encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  auto made = base::CreateFileExclusive(*path, text, kKeyMode);
  if (!made && !made.error().Is(base::ErrExist)) {
    OPENSSL_cleanse(text.data(), text.size());
    return base::Fail(base::Wrap(made.error(), "qel: write vault key"));
  }
  // Placed by us, or by another process that won the race: either way the
  // file now holds the one key of this vault.
  if (made) {
    auto key = decodeKeyText(text, *path);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
  }
  OPENSSL_cleanse(text.data(), text.size());
  auto winner = readKeyFile(*path);
  if (!winner) return base::Fail(winner.error());
  if (!*winner) return base::Fail(base::Errorf("qel: read vault key: {} vanished while it was created", *path));
  return **winner;
}

base::Result<vaultKey> loadVaultKey() {
  auto lock = vaultLock::Acquire(vaultLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  return loadVaultKeyLocked(nullptr, realVaultDeps().random);
}

base::Result<std::string> openEntrySecret(const storedEntry& e, const vaultKey& key, std::string_view noun,
                                          std::string_view name) {
  auto corrupt = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, "qel: {} {} is corrupt", noun, base::Quote(name)));
  };
  auto ciphertext = base::Base64Decode(e.Ciphertext);
  if (!ciphertext) return corrupt(ciphertext.error());
  auto nonce = base::Base64Decode(e.Nonce);
  if (!nonce) return corrupt(nonce.error());
  auto plain = vaultOpen(*ciphertext, *nonce, key);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "qel: decrypt {} {}", noun, base::Quote(name)));
  return plain;
}

}  // namespace qel
