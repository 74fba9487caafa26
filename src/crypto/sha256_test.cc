#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "crypto/libcrypto.h"

namespace crypto {
namespace {

base::Status cannotOpen() { return base::Fail(base::Error::New("libcrypto could not be loaded: not here")); }

// Bytes that differ from block to block, so that a block hashed twice or
// skipped changes the digest.
std::string pattern(size_t n) {
  std::string data(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// libcrypto's SHA-256 and the hand-written one give the same digest for
// every size around the block and padding boundaries and around the
// size where whole data changes hands, whole and streamed in pieces that
// cut blocks anywhere, and for the digest asked for midway. The stream
// without libcrypto (it cannot be opened) gives the same digests too.
TEST(Sha256, LibcryptoAndTheHandWrittenOneAgreeOverSizesAndChunkings) {
  ASSERT_TRUE(LoadLibcrypto());
  const std::string data = pattern(kLibcryptoSha256From + 3 * 4096 + 77);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 260; n++) sizes.push_back(n);
  for (size_t n : {size_t{4095}, size_t{65536} + 63, kLibcryptoSha256From - 1, kLibcryptoSha256From,
                   kLibcryptoSha256From + 1, data.size()})
    sizes.push_back(n);
  for (size_t len : sizes) {
    std::string_view in(data.data(), len);
    const std::string want = base::Sha256Hex(in);
    ASSERT_EQ(Sha256Hex(in), want) << "length " << len;
    for (size_t piece : {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, size_t{0}}) {
      if (piece == 1 && len > 4096) continue;  // one byte at a time is for the small sizes
      Sha256Stream fast;
      Sha256Stream own(cannotOpen);
      ASSERT_TRUE(fast.ByLibcrypto());
      ASSERT_FALSE(own.ByLibcrypto());
      base::Sha256Stream hand;
      // Piece 0: growing uneven pieces (1, 4, 13, 40, ...).
      size_t step = piece == 0 ? 1 : piece;
      for (size_t i = 0; i < len; i += step, step = piece == 0 ? step * 3 + 1 : piece) {
        std::string_view part = in.substr(i, step);
        fast.Update(part);
        own.Update(part);
        hand.Update(part);
        if (i == 0) {
          const std::string sofar = hand.HexDigest();
          ASSERT_EQ(fast.HexDigest(), sofar) << "length " << len << " after the first piece of " << piece;
          ASSERT_EQ(own.HexDigest(), sofar) << "length " << len << " after the first piece of " << piece;
        }
      }
      ASSERT_EQ(fast.HexDigest(), want) << "length " << len << " in pieces of " << piece;
      ASSERT_EQ(own.HexDigest(), want) << "length " << len << " in pieces of " << piece;
      // Asking again, and going on after asking.
      ASSERT_EQ(fast.HexDigest(), want);
      fast.Update("x");
      own.Update("x");
      ASSERT_EQ(fast.HexDigest(), base::Sha256Hex(std::string(in) + "x")) << "length " << len;
      ASSERT_EQ(own.HexDigest(), fast.HexDigest()) << "length " << len;
    }
  }
}

TEST(Sha256, KnownVectorsThroughLibcrypto) {
  ASSERT_TRUE(LoadLibcrypto());
  EXPECT_TRUE(LibcryptoLoaded());
  Sha256Stream s;
  EXPECT_EQ(s.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s.Update("abc");
  EXPECT_EQ(s.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace crypto
