// SHA-256 (FIPS 180-4), written out here rather than taken from libcrypto:
// hashing a path or a file set is on the path of every run, and loading
// and initialising libcrypto for it costs several milliseconds, far more
// than the hash itself.
#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace base {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The running state of one hash: the chaining value, a partial block and
// the message length so far.
struct Sha256State {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  size_t used = 0;      // bytes in `block`
  uint64_t length = 0;  // message bytes so far

  void compress(const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
             uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  }

  void update(std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    length += n;
    if (used > 0) {
      size_t take = std::min(n, sizeof block - used);
      std::memcpy(block + used, p, take);
      used += take, p += take, n -= take;
      if (used < sizeof block) return;
      compress(block);
      used = 0;
    }
    for (; n >= sizeof block; p += sizeof block, n -= sizeof block) compress(p);
    std::memcpy(block, p, n);
    used = n;
  }

  // Pads and finishes; the state is spent afterwards.
  std::array<uint8_t, 32> finish() {
    uint64_t bits = length * 8;
    block[used++] = 0x80;
    if (used > 56) {
      std::memset(block + used, 0, sizeof block - used);
      compress(block);
      used = 0;
    }
    std::memset(block + used, 0, 56 - used);
    for (int i = 0; i < 8; i++) block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(block);
    std::array<uint8_t, 32> out;
    for (int i = 0; i < 8; i++) {
      out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
    return out;
  }
};

}  // namespace

std::array<uint8_t, 32> Sha256(std::string_view data) {
  Sha256State s;
  s.update(data);
  return s.finish();
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    auto digest = Sha256(k);
    k.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; i++) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  auto in = Sha256(inner + std::string(data));
  return Sha256(outer + std::string(reinterpret_cast<const char*>(in.data()), in.size()));
}

Sha256Stream::Sha256Stream() : ctx_(new Sha256State) {}
Sha256Stream::~Sha256Stream() { delete static_cast<Sha256State*>(ctx_); }
void Sha256Stream::Update(std::string_view data) { static_cast<Sha256State*>(ctx_)->update(data); }
// Finishes a copy, so that more data may follow and the digest so far can
// be asked for again.
std::string Sha256Stream::HexDigest() {
  Sha256State done = *static_cast<Sha256State*>(ctx_);
  return HexEncode(done.finish());
}

}  // namespace base
