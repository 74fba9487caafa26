// What SHA-256 costs: opening libcrypto (measured first, in this fresh
// process, as a command that hashes would pay it), then the throughput of
// base's hand-written SHA-256 and of libcrypto's over one file read in
// 1 MiB pieces, as an update download is hashed. The file is made of
// 256 MiB of pseudo-random bytes unless one is named.
//
//   build-rel/src/crypto/sha256_bench [file]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "crypto/libcrypto.h"
#include "crypto/sha256.h"
#include "platform/shared_library.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <typename Stream>
void hashFile(const char* label, const std::string& path, Stream& s) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string buf(1 << 20, '\0');
  size_t total = 0;
  auto t = Clock::now();
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    s.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
  }
  std::string hex = s.HexDigest();
  double ms = msSince(t);
  ::close(fd);
  std::printf("%-28s %8.1f MB/s  (%zu bytes in %.0f ms) %s\n", label, total / ms / 1000.0, total, ms, hex.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool loadedAtStart = platform::LibraryLoaded(crypto::kLibcryptoFile);
  auto t = Clock::now();
  if (!crypto::LoadLibcrypto()) {
    std::fprintf(stderr, "libcrypto could not be loaded\n");
    return 1;
  }
  double openMs = msSince(t);
  t = Clock::now();
  crypto::Sha256Stream first;
  first.Update("abc");
  first.HexDigest();
  double firstMs = msSince(t);
  std::printf("libcrypto open %.2f ms, first digest %.2f ms%s\n", openMs, firstMs,
              loadedAtStart ? " (it was loaded at start: not a fresh measure)" : "");

  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else {
    path = "/tmp/sha256_bench." + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::string block(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int mib = 0; mib < 256; mib++) {
      for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int k = 0; k < 8; k++) block[i + k] = static_cast<char>(x >> (8 * k));
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::perror("write");
        return 1;
      }
    }
    ::close(fd);
  }
  for (int round = 0; round < 2; round++) {
    base::Sha256Stream hand;
    hashFile("hand-written (base)", path, hand);
    crypto::Sha256Stream lib;
    hashFile(lib.ByLibcrypto() ? "libcrypto (crypto)" : "crypto (without libcrypto)", path, lib);
  }
  if (argc <= 1) ::unlink(path.c_str());
  return 0;
}
