/*
 * Turns bytes into hex text and into Base64 and back, compares byte strings, and draws random
 * bytes from the kernel. Both Base64 variants share one encoder and one decoder; the four public
 * wrappers differ just in the alphabet and the padding flag they pass. Refused text comes back as
 * an Error that names a byte offset. No state is kept between calls.
 */
#include "base/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a plain char may be signed and a byte such as 0xff would then give a
  // negative table index.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

namespace {

const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte fills the first character and 2 bits of the second, the rest being zeros: "f" (0x66)
  // gives indexes 25 and 32, "Zg".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool pad) {
  int8_t map[256];
  for (auto& m : map) m = -1;
  for (int k = 0; k < 64; k++) map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  auto bad = [&](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  size_t n = text.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return bad(n - n % 4);
    // In "Zg=a" the '=' before the last character counts too; the body is then "Zg=", which the
    // table lookup refuses at byte 2.
    if (n >= 1 && text[n - 1] == '=') padding++;
    if (n >= 2 && text[n - 2] == '=') padding++;
  } else if (n % 4 == 1) {
    return bad(n - 1);
  }
  size_t body = n - padding;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; i++) {
    int8_t v = map[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad(i);
    // Bits shifted out at the top have already been written, as at most 12 are pending. "Zg" gives
    // 25 * 64 + 32 = 0x660: 0x66 goes out and 4 zero bits stay. "Zh" would leave 0001 and be
    // refused after the loop.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body - 1);
  if (pad && body % 4 == 1) return bad(body);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

// The kernel's generator, the source OpenSSL itself seeds from, read
// directly: the few bytes a temporary name needs are not worth loading
// libcrypto for. getrandom waits until the generator is seeded.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Differences are gathered with OR and volatile keeps each step, so the loop doesn't end at the
  // first mismatch.
  for (size_t i = 0; i < a.size(); i++) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues behind those received.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> ReadRandom(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A wait broken by a signal is retried; other failures go to the caller.
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace base
