/*
 * Checks the hashes against known vectors and OpenSSL, Base64 against fixed pairs, round trips and
 * malformed text, and the random source by length and spread. Hashing is tried both whole and
 * streamed, since the two must agree wherever the input is cut. The tests share no state and can
 * run in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
    // Streamed in uneven pieces.
    Sha256Stream s;
    size_t step = 1;
    // i moves by the old step before step grows, so pieces of 1, 4, 13, 40 and 121 bytes start at
    // 0, 1, 5, 18 and 58 without gap or overlap. substr shortens the last one, and empty input
    // makes no Update call.
    for (size_t i = 0; i < c.in.size(); i += step, step = step * 3 + 1)
      s.Update(std::string_view(c.in).substr(i, step));
    EXPECT_EQ(s.HexDigest(), c.hex);
  }
  EXPECT_EQ(Sha256("")[0], 0xe3);
  // The explicit length keeps the leading zero byte, where a bare literal would end and give an
  // empty string.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
}

// Every length around the block (64 bytes) and padding (56 bytes)
// boundaries, whole and streamed in pieces that cut blocks anywhere,
// against OpenSSL's SHA-256.
TEST(Sha256, AgreesWithOpenSSLAcrossBlockAndPaddingBoundaries) {
  std::string data;
  // 131 is odd, so the first 256 bytes are all different (7, 138, 13, ...) and a block read from
  // the wrong place changes the digest. 300 bytes reach past four blocks.
  for (int i = 0; i < 300; i++) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  for (size_t len = 0; len <= data.size(); len++) {
    std::string_view in(data.data(), len);
    unsigned char want[32];
    ::SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), want);
    std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(want), 32));
    ASSERT_EQ(Sha256Hex(in), hex) << "length " << len;
    // Single bytes, one short of the padding boundary, then just below, at and above the block
    // size.
    for (size_t piece : {1, 55, 63, 64, 65}) {
      Sha256Stream s;
      for (size_t i = 0; i < len; i += piece) s.Update(in.substr(i, piece));
      ASSERT_EQ(s.HexDigest(), hex) << "length " << len << " in pieces of " << piece;
    }
  }
}

// RFC 4231 test cases 1, 2, 6 and 7 (a key longer than the block).
TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex) << c.data;
}

TEST(Sha256Stream, DigestSoFarLeavesTheStreamOpen) {
  Sha256Stream s;
  s.Update("ab");
  EXPECT_EQ(s.HexDigest(), Sha256Hex("ab"));
  // Asked twice on purpose: if HexDigest changed the running state, this digest and the one after
  // "c" would come out wrong.
  EXPECT_EQ(s.HexDigest(), Sha256Hex("ab"));
  s.Update("c");
  EXPECT_EQ(s.HexDigest(), Sha256Hex("abc"));
}

TEST(Base64, StandardEncodingVectors) {
  struct Case {
    // The last two rows reach indexes 62 and 63, where the alphabets differ: fb ff bf splits into
    // 62, 63, 62, 63.
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\x00", 1), "AA==", "AA"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    auto s = Base64Decode(c.std);
    ASSERT_TRUE(s) << c.std << ": " << s.error().message();
    EXPECT_EQ(*s, c.raw);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.raw);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // The range covers each remainder modulo 3, and so each padding form, many times.
  for (size_t n = 0; n <= 64; n++) {
    std::string raw = RandomBytes(n);
    EXPECT_EQ(*Base64Decode(Base64Encode(raw)), raw) << n;
    std::string url = Base64URLEncode(raw);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(url.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(*Base64URLDecode(url), raw) << n;
  }
  std::string all;
  // Includes the bytes that are negative as a signed char; 256 = 85 * 3 + 1 also leaves a one-byte
  // tail.
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(Base64, StrictDecoderRefusesSloppyText) {
  for (const std::string& bad :
       std::vector<std::string>{// White space anywhere.
                                "Zm9v\n", "Zm9v ", " Zm9v", "Zm 9v", "Zm9v\r\n", "Zm9v\tYmFy", "Zg==\n",
                                // Missing, extra or stray padding.
                                "Zg", "Zg=", "Zg===", "Z===", "====", "=", "Zg=a", "Zm9v=", "Zm9v====", "=Zm9", "Zm=v",
                                "Zg==Zm9v", "Z", "Zm9vY",
                                // Bits after the last byte that are not zero.
                                "Zh==", "Zm9=", "AB==", "AAB=",
                                // Another alphabet or other bytes.
                                "-_8=", "Zm9v!", "Zm9v\xff\xff\xff\xff", std::string("AA\0=", 4)}) {
    // Different checks do the refusing: "Zg" fails on its length, "Zg==Zm9v" on the '=' at byte 2,
    // and "Zh==" because h is 33, whose low 4 bits are 0001.
    EXPECT_FALSE(Base64Decode(bad)) << Quote(bad);
  }
  for (const std::string& bad : std::vector<std::string>{"Zg==", "Zg=", "Z", "Zh", "Zm9", "+/8", "Zm9v\n", " Zg",
                                                         "Zm9vY", std::string("Zg\0", 3)}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << Quote(bad);
  }
  // Eight characters pass the length check, so the offset reported is that of the '!' itself.
  auto e = Base64Decode("Zm9v!m9v");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "illegal base64 data at input byte 4");
}

TEST(Random, BytesHaveTheLengthAskedAndDiffer) {
  for (size_t n : {0u, 1u, 16u, 32u, 1000u}) EXPECT_EQ(RandomBytes(n).size(), n);
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) seen.insert(RandomBytes(16));
  EXPECT_EQ(seen.size(), 100u);
  std::string big = RandomBytes(4096);
  std::set<char> distinct(big.begin(), big.end());
  // An unfilled buffer would hold one distinct value. 4096 uniform draws miss hardly any of the
  // 256, so 200 leaves a wide margin against chance.
  EXPECT_GT(distinct.size(), 200u);
}

}  // namespace
}  // namespace base
