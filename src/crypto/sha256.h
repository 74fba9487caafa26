// SHA-256 through libcrypto where it pays. libcrypto hashes six or seven
// times faster than base's own SHA-256 (base/crypto.h; about 1.1 GB/s
// against 160-190 MB/s), but opening it costs a start 3-10 ms, which base's
// SHA-256 saves on a small input: data held whole goes to libcrypto from
// kLibcryptoSha256From bytes on (or at any size once libcrypto is open),
// and below that to base's. A stream, whose length is not known ahead,
// always goes to libcrypto. Where libcrypto cannot be opened, or refuses
// the hash, base's SHA-256 does the work: the digest is the same.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

struct evp_md_ctx_st;

namespace crypto {

// About where libcrypto's opening costs what it saves: a MiB takes 6 ms by
// hand and 1 ms in libcrypto, whose opening costs 3-10 ms
// (bench/sha256_bench measures both).
inline constexpr size_t kLibcryptoSha256From = size_t{1} << 20;

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streamed data. HexDigest may be asked for at any
// point; more data may follow. Aborts the program if libcrypto fails after
// the stream began with it (it does only out of memory).
class Sha256Stream {
 public:
  Sha256Stream();
  // With `load` in place of LoadLibcrypto: base's SHA-256 when it fails.
  explicit Sha256Stream(base::Status (*load)());
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();
  // Whether libcrypto does the hashing.
  bool ByLibcrypto() const { return ctx_ != nullptr; }

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  std::unique_ptr<base::Sha256Stream> own_;
};

}  // namespace crypto
