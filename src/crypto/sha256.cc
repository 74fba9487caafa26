/*
 * Each hash picks its implementation once, at the start: an EVP context when libcrypto opens and
 * accepts the digest, base's SHA-256 otherwise. Until data has gone in, a failure just means
 * falling back; after that the hashed bytes cannot be moved across, so die ends the program. Whole
 * and streamed hashing share newContext and digestSoFar.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/libcrypto.h"

namespace crypto {

namespace {

[[noreturn]] void die(const char* step) {
  std::fprintf(stderr, "orvel: libcrypto SHA-256 failed (%s)\n", step);
  std::abort();
}

// A libcrypto SHA-256 context, or null when libcrypto cannot be opened or
// refuses the hash (a configuration that leaves it out).
EVP_MD_CTX* newContext(base::Status (*load)()) {
  // Load comes first: the EVP calls below go through the table it fills.
  if (!load()) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The digest of what `ctx` has taken so far, leaving it open.
std::string digestSoFar(const EVP_MD_CTX* ctx) {
  EVP_MD_CTX* done = EVP_MD_CTX_new();
  // Finishing a context ends it, so a copy is finished and the original can take more data.
  if (done == nullptr || EVP_MD_CTX_copy_ex(done, ctx) != 1) die("copy");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(done, out, &n) != 1 || n != 32) die("finish");
  EVP_MD_CTX_free(done);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  // 1048575 bytes stay with base unless libcrypto is already open; 1048576 bytes open it.
  if (data.size() < kLibcryptoSha256From && !LibcryptoLoaded()) return base::Sha256Hex(data);
  EVP_MD_CTX* ctx = newContext(LoadLibcrypto);
  if (ctx == nullptr) return base::Sha256Hex(data);
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) die("update");
  std::string hex = digestSoFar(ctx);
  EVP_MD_CTX_free(ctx);
  return hex;
}

Sha256Stream::Sha256Stream() : Sha256Stream(LoadLibcrypto) {}

Sha256Stream::Sha256Stream(base::Status (*load)()) : ctx_(newContext(load)) {
  // Exactly one of ctx_ and own_ is set from here on, and Update and HexDigest choose by ctx_.
  if (ctx_ == nullptr) own_ = std::make_unique<base::Sha256Stream>();
}

Sha256Stream::~Sha256Stream() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

void Sha256Stream::Update(std::string_view data) {
  if (ctx_ == nullptr) return own_->Update(data);
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) die("update");
}

std::string Sha256Stream::HexDigest() { return ctx_ != nullptr ? digestSoFar(ctx_) : own_->HexDigest(); }

}  // namespace crypto
