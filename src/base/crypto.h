// Hashing, encoding and randomness. None of it loads libcrypto: SHA-256 is
// computed here and random bytes come from the kernel. Large inputs and
// streams are hashed faster through crypto/sha256.h, which opens it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for streamed data. HexDigest may be asked for at any
// point; more data may follow.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();

 private:
  void* ctx_;
};

std::string HexEncode(std::string_view bytes);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Standard Base64 with padding; the decoder is strict (no white space, no
// stray or missing padding, canonical final bits).
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe Base64 without padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

// Whether `a` and `b` hold the same bytes, in a time that does not depend
// on where they differ (only on their lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically secure random bytes; aborts if the source fails.
std::string RandomBytes(size_t n);
// The same for callers that report a failing source as an error
// ("read random bytes: <reason>") instead of stopping the program.
Result<std::string> ReadRandom(size_t n);

}  // namespace base
