// Sealing the credential bundle: scrypt from the passphrase, AES-256-GCM
// with the record's associated data.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/crypto.h"
#include "base/record.h"
#include "qel/sync/sync_internal.h"

namespace qel {

// Sealing and opening both return this for an empty passphrase before any key is derived, which
// keeps it apart from the wrong-passphrase error.
const base::Error errSyncPassphraseRequired = base::Error::New("qel: a sync passphrase is required");

namespace {

// The tag is appended to the ciphertext, so sealed output is 16 bytes longer than its plaintext,
// and anything under 16 bytes cannot be opened.
constexpr size_t kTagSize = 16;

// The text of OpenSSL's most recent error, the queue cleared.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  // Whatever is left in the queue would otherwise surface as the reason for some later, unrelated
  // failure on this thread.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A key that is wiped when it goes.
struct wipedKey {
  std::string bytes;
  // OPENSSL_cleanse is used because a plain memset just before the storage is released may be
  // optimised away.
  ~wipedKey() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

using kdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer borrows from s and is valid only while the viewed storage lives; for an empty view
// it points at a static byte that must not be read as data.
const unsigned char* bytesOf(std::string_view s) {
  // OpenSSL wants a pointer even for no bytes.
  static const unsigned char none = 0;
  return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

// The cipher takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
// read past its end. Both GCM functions therefore call this before touching OpenSSL.
base::Status checkKeyAndNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return base::Fail(base::Errorf("crypto/aes: invalid key size {}", key.size()));
  if (nonce.size() != kSyncNonceSize)
    return base::Fail(base::Errorf("cipher: incorrect nonce length given to GCM: {}", nonce.size()));
  return {};
}

}  // namespace

// The name follows the context with no separator, which is unambiguous because the context is a
// fixed prefix: "vault" gives "orvel-store credential sync v1vault". Since GCM authenticates this
// text, a copy sealed under one name fails to open under another.
std::string syncAAD(std::string_view name) {
  std::string aad(kSyncContext);
  aad += name;
  return aad;
}

// The cost parameters are taken by value because the parameter array below stores their addresses;
// these locals must live until the derivation has run. Memory use is roughly 128 * n * r bytes, so
// n = 32768 with r = 8 needs about 32 MiB.
base::Result<std::string> syncScrypt(std::string_view passphrase, std::string_view salt, uint64_t n, uint32_t r,
                                     uint32_t p, size_t keyLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr);
  if (kdf == nullptr) return base::Fail(base::Errorf("scrypt: {}", opensslReason()));
  kdfCtx ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  // The context holds its own reference to the algorithm, so the fetched one is dropped here,
  // before the null check, and no return path leaks it.
  EVP_KDF_free(kdf);
  if (!ctx) return base::Fail(base::Errorf("scrypt: {}", opensslReason()));
  uint64_t maxMem = kSyncScryptMaxMem;
  // Each entry points at its value rather than copying it, and the end marker is what stops
  // OpenSSL reading on. The const_casts only satisfy the signature; the inputs are not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char*>(bytesOf(passphrase)),
                                        passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(bytesOf(salt)), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
      OSSL_PARAM_construct_end(),
  };
  std::string key(keyLen, '\0');
  // A cost that exceeds maxMem is refused here, not when the parameters are built.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1)
    return base::Fail(base::Errorf("scrypt: {}", opensslReason()));
  return key;
}

// Sealing and opening share these fixed costs. openSyncBundle receives a salt but no costs, so
// changing a constant would derive a different key and leave existing copies unopenable.
base::Result<std::string> deriveSyncKey(std::string_view passphrase, std::string_view salt) {
  return syncScrypt(passphrase, salt, kSyncScryptN, kSyncScryptR, kSyncScryptP, kSyncKeySize);
}

// Returns the ciphertext with the tag behind it. A nonce must not repeat under one key;
// sealSyncBundle meets this by drawing a new salt and nonce for each seal.
base::Result<std::string> syncGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                      std::string_view aad) {
  ORVEL_TRY(checkKeyAndNonce(key, nonce));
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  // The order matters: choose the cipher, set the nonce length, load key and nonce, then feed the
  // associated data before the plaintext. The chain stops at the first failure, and empty inputs
  // skip their update call.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), o, &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) == 1);
  if (ok) {
    // With no plaintext, len still holds the associated data's length (35 for the name "vault"),
    // so using it would misplace the tag.
    total = plaintext.empty() ? 0 : len;
    // The tag exists only once the final call has run. GCM adds no padding, so it lands at offset
    // plaintext.size().
    ok = EVP_EncryptFinal_ex(ctx.get(), o + total, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + total + len) == 1;
    total += len;
  }
  if (!ok || static_cast<size_t>(total) != plaintext.size())
    return base::Fail(base::Errorf("cipher: {}", opensslReason()));
  return out;
}

// Plaintext is returned only after the tag has been verified, and failures past the key and nonce
// check share one error.
base::Result<std::string> syncGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad) {
  ORVEL_TRY(checkKeyAndNonce(key, nonce));
  const base::Error failed = base::Error::New("cipher: message authentication failed");
  if (sealed.size() < kTagSize) return base::Fail(failed);
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // The tag is copied because the control call below takes a non-const pointer. For 20 sealed
  // bytes, the body is the first 4 and the tag the last 16.
  std::string tag(sealed.substr(body.size()));
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) == 1) &&
      (body.empty() || EVP_DecryptUpdate(ctx.get(), o, &len, bytesOf(body), static_cast<int>(body.size())) == 1);
  if (ok) {
    total = body.empty() ? 0 : len;
    // The expected tag must be set before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), o + total, &len) == 1;
  }
  // The error returned here is fixed text, so the queue is emptied lest a later opensslReason
  // report this failure.
  ERR_clear_error();
  if (!ok) {
    // The body was decrypted before the tag was checked, so out may hold unauthenticated plaintext
    // at this point.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(failed);
  }
  return out;
}

base::Result<SealedSync> sealSyncBundle(std::string_view passphrase, std::string_view name, const SyncBundle& bundle) {
  if (passphrase.empty()) return base::Fail(errSyncPassphraseRequired);
  // The version is stamped on a copy, so the caller's bundle stays as it was and its own Version
  // is ignored.
  SyncBundle versioned = bundle;
  versioned.Version = kSyncBundleVersion;
  std::string plaintext = base::Marshal(ToJson(versioned));
  SealedSync out;
  // The random source aborts the program rather than fail.
  out.Salt = base::RandomBytes(kSyncSaltSize);
  auto derived = deriveSyncKey(passphrase, out.Salt);
  if (!derived) return base::Fail(base::Wrap(derived.error(), "qel: derive sync key"));
  wipedKey key{std::move(*derived)};
  out.Nonce = base::RandomBytes(kSyncNonceSize);
  auto sealed = syncGCMSeal(key.bytes, out.Nonce, plaintext, syncAAD(name));
  // Wiped before the result is checked, so the failure path is covered too.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!sealed) return base::Fail(sealed.error());
  out.Ciphertext = std::move(*sealed);
  return out;
}

base::Result<SyncBundle> openSyncBundle(std::string_view passphrase, std::string_view name, std::string_view salt,
                                        std::string_view nonce, std::string_view ciphertext) {
  if (passphrase.empty()) return base::Fail(errSyncPassphraseRequired);
  if (salt.empty() || nonce.empty() || ciphertext.empty()) return base::Fail(ErrSyncPassphraseWrong);
  // A nonce of the wrong size never opens; it is told before the costly
  // derivation.
  if (nonce.size() != kSyncNonceSize) return base::Fail(ErrSyncPassphraseWrong);
  auto derived = deriveSyncKey(passphrase, salt);
  if (!derived) return base::Fail(base::Wrap(derived.error(), "qel: derive sync key"));
  wipedKey key{std::move(*derived)};
  auto plaintext = syncGCMOpen(key.bytes, nonce, ciphertext, syncAAD(name));
  // The cause is dropped on purpose: a wrong passphrase, a damaged copy and another record's name
  // all fail authentication alike.
  if (!plaintext) return base::Fail(ErrSyncPassphraseWrong);
  SyncBundle out;
  auto doc = base::ParseOrdered(*plaintext);
  // Only doc is used from here on, so the decrypted text is wiped before either decoding failure
  // can return.
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  if (!doc) {
    // Without the parser's "last read" part: it quotes the plaintext,
    // secrets and all, and this text ends up in sync.json.
    return base::Fail(base::Errorf("qel: decode sync bundle: {}", base::WithoutQuotedInput(doc.error())));
  }
  if (auto st = decodeJSON(*doc, out); !st) {
    // Named by the field, never the value: the value may be a secret, and
    // this text ends up in sync.json and on the Settings page.
    if (const auto* mismatch = st.error().As<base::JsonTypeMismatch>())
      return base::Fail(base::Wrapf(st.error(), "qel: decode sync bundle: {}", mismatch->without_value));
    return base::Fail(base::Wrap(st.error(), "qel: decode sync bundle"));
  }
  return out;
}

}  // namespace qel
