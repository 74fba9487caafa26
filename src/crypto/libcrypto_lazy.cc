// libcrypto, opened when the first value is sealed or opened, or the first
// large input hashed, rather than at program start: most commands never
// touch a secret, and loading and initialising the library costs every
// start a few milliseconds. The vault's sealing code, the sync bundle and
// this package's SHA-256 call the OpenSSL functions of the headers as
// usual; the program links none of them from the library: the functions
// below, under the same names and with the headers' own declarations,
// forward each call to the library opened by name on first use. A function
// the program starts to use goes into the list (with libcrypto left out of
// the link, the linker names any that is missing).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>

#include "crypto/libcrypto.h"
#include "platform/shared_library.h"

namespace crypto {

namespace {

// The list is laid out by hand, as a table.
// clang-format off
#define ORVEL_CRYPTO_FUNCTIONS(X)                                                                              \
  X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) X(EVP_DecryptFinal_ex)                  \
  X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) \
  X(EVP_KDF_CTX_free) X(EVP_KDF_CTX_new) X(EVP_KDF_derive) X(EVP_KDF_fetch) X(EVP_KDF_free)                    \
  X(EVP_aes_256_gcm) X(OPENSSL_cleanse) X(OSSL_PARAM_construct_end) X(OSSL_PARAM_construct_octet_string)        \
  X(OSSL_PARAM_construct_uint32) X(OSSL_PARAM_construct_uint64) X(ERR_clear_error) X(ERR_error_string_n)        \
  X(ERR_get_error) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_copy_ex)        \
  X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_sha256)
// clang-format on

struct CryptoApi {
#define X(name) decltype(&::name) name;
  ORVEL_CRYPTO_FUNCTIONS(X)
#undef X
};

base::Status bindAll(const platform::SharedLibrary& lib, CryptoApi& api) {
#define X(name) ORVEL_TRY(lib.Bind(api.name, #name));
  ORVEL_CRYPTO_FUNCTIONS(X)
#undef X
  return {};
}

platform::LazyTable<CryptoApi>& table() {
  static platform::LazyTable<CryptoApi> t(kLibcryptoFile, "libcrypto", bindAll);
  return t;
}

std::atomic<bool> loaded{false};

// The table for one call. Its callers ask LoadLibcrypto first.
const CryptoApi& api() { return table().Get(); }

}  // namespace

base::Status LoadLibcrypto() {
  base::Status st = table().Load();
  if (st) loaded.store(true, std::memory_order_release);
  return st;
}

bool LibcryptoLoaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace crypto

using crypto::api;

// The forwarders are the program's own: hidden, they are left out of its
// dynamic symbols, so a library that the program loads (libssl, which
// calls libcrypto from its constructor among others) binds to libcrypto
// itself and never calls back into them.
#pragma GCC visibility push(hidden)
extern "C" {

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return api().EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { api().EVP_CIPHER_CTX_free(c); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return api().EVP_CIPHER_CTX_new(); }
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return api().EVP_DecryptFinal_ex(ctx, outm, outl);
}
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return api().EVP_DecryptInit_ex(ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return api().EVP_DecryptUpdate(ctx, out, outl, in, inl);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return api().EVP_EncryptFinal_ex(ctx, out, outl);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return api().EVP_EncryptInit_ex(ctx, cipher, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return api().EVP_EncryptUpdate(ctx, out, outl, in, inl);
}
void EVP_KDF_CTX_free(EVP_KDF_CTX* ctx) { api().EVP_KDF_CTX_free(ctx); }
EVP_KDF_CTX* EVP_KDF_CTX_new(EVP_KDF* kdf) { return api().EVP_KDF_CTX_new(kdf); }
int EVP_KDF_derive(EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  return api().EVP_KDF_derive(ctx, key, keylen, params);
}
EVP_KDF* EVP_KDF_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return api().EVP_KDF_fetch(libctx, algorithm, properties);
}
void EVP_KDF_free(EVP_KDF* kdf) { api().EVP_KDF_free(kdf); }
const EVP_CIPHER* EVP_aes_256_gcm(void) { return api().EVP_aes_256_gcm(); }
void OPENSSL_cleanse(void* ptr, size_t len) { api().OPENSSL_cleanse(ptr, len); }
OSSL_PARAM OSSL_PARAM_construct_end(void) { return api().OSSL_PARAM_construct_end(); }
OSSL_PARAM OSSL_PARAM_construct_octet_string(const char* key, void* buf, size_t bsize) {
  return api().OSSL_PARAM_construct_octet_string(key, buf, bsize);
}
OSSL_PARAM OSSL_PARAM_construct_uint32(const char* key, uint32_t* buf) {
  return api().OSSL_PARAM_construct_uint32(key, buf);
}
OSSL_PARAM OSSL_PARAM_construct_uint64(const char* key, uint64_t* buf) {
  return api().OSSL_PARAM_construct_uint64(key, buf);
}
void ERR_clear_error(void) { api().ERR_clear_error(); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) { api().ERR_error_string_n(e, buf, len); }
unsigned long ERR_get_error(void) { return api().ERR_get_error(); }
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return api().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return api().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) { return api().EVP_DigestUpdate(ctx, d, cnt); }
int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) { return api().EVP_MD_CTX_copy_ex(out, in); }
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { api().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return api().EVP_MD_CTX_new(); }
const EVP_MD* EVP_sha256(void) { return api().EVP_sha256(); }

}  // extern "C"
#pragma GCC visibility pop
