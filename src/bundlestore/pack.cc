// The bundle writer: a small GNU tar writer feeding a zlib gzip stream.
//
// Writing the tar blocks ourselves keeps every byte under our control: no
// locale-dependent name conversion, no record padding after the end marker,
// and a gzip header with no name, no comment, a zero time and a fixed OS
// byte, so the output does not depend on the machine that packs.

#include <zlib.h>

#include <array>
#include <cstring>

#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"

namespace bundlestore {

namespace {

constexpr size_t kBlockSize = 512;
constexpr size_t kNameFieldSize = 100;
constexpr char kTypeRegular = '0';
constexpr char kTypeGNULongName = 'L';
constexpr const char* kLongNameEntry = "././@LongLink";
constexpr unsigned kEntryMode = 0600;
// The gzip OS byte: 255, "unknown", the same on every platform.
constexpr int kGzipOS = 255;

using Block = std::array<unsigned char, kBlockSize>;

// Writes `value` as zero-padded octal digits filling all but the last byte
// of the field, which stays NUL.
void putOctal(Block& b, size_t offset, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0;) {
    b[offset + i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  b[offset + width - 1] = 0;
}

// A GNU-format header block: magic "ustar " and version " \0", owner and
// group ids 0 with empty names, no link name, device numbers 0.
Block header(std::string_view name, char type, unsigned mode, uint64_t size) {
  Block b{};
  std::memcpy(b.data(), name.data(), std::min(name.size(), kNameFieldSize));
  putOctal(b, 100, 8, mode);
  putOctal(b, 108, 8, 0);  // uid
  putOctal(b, 116, 8, 0);  // gid
  putOctal(b, 124, 12, size);
  putOctal(b, 136, 12, static_cast<uint64_t>(EntryTime));
  b[156] = static_cast<unsigned char>(type);
  std::memcpy(b.data() + 257, "ustar  ", 8);  // magic "ustar " + version " \0"
  putOctal(b, 329, 8, 0);                     // devmajor
  putOctal(b, 337, 8, 0);                     // devminor
  // The checksum is taken with its own field as blanks, then written as
  // six octal digits, a NUL and a blank.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(b, 148, 7, sum);
  b[155] = ' ';
  return b;
}

size_t padding(size_t n) { return (kBlockSize - n % kBlockSize) % kBlockSize; }

// A gzip stream at the default level, compressed into memory.
class GzipWriter {
 public:
  GzipWriter() {
    std::memset(&zs_, 0, sizeof zs_);
    std::memset(&head_, 0, sizeof head_);
    if (auto loaded = loadZlib(); !loaded) {
      init_error_ = loaded.error();
      return;
    }
    // Window bits 15 + 16: a gzip wrapper around the deflate data.
    int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      init_error_ = zlibError(rc);
      return;
    }
    initialised_ = true;
    resetOutput();
    head_.time = 0;
    head_.os = kGzipOS;
    rc = deflateSetHeader(&zs_, &head_);
    if (rc != Z_OK) init_error_ = zlibError(rc);
  }
  ~GzipWriter() {
    if (initialised_) deflateEnd(&zs_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Status Write(const void* data, size_t n) {
    if (init_error_) return base::Fail(init_error_);
    if (finished_) return base::Fail(base::Errorf("write after close"));
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    // Content is at most MaxUncompressedBytes, far below uInt's range.
    zs_.avail_in = static_cast<uInt>(n);
    // With room for output, every call consumes input or produces output.
    while (zs_.avail_in > 0) {
      int rc = deflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK) return base::Fail(zlibError(rc));
      collect();
    }
    return {};
  }
  base::Status Write(std::string_view s) { return Write(s.data(), s.size()); }
  base::Status Write(const Block& b) { return Write(b.data(), b.size()); }

  // Flushes the stream with its trailer; the output is then complete.
  base::Status Close() {
    if (init_error_) return base::Fail(init_error_);
    if (finished_) return {};
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    for (;;) {
      int rc = deflate(&zs_, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END) return base::Fail(zlibError(rc));
      collect();
      if (rc == Z_STREAM_END) break;
    }
    finished_ = true;
    int rc = deflateEnd(&zs_);
    initialised_ = false;
    if (rc != Z_OK) return base::Fail(zlibError(rc));
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  // Moves what the compressor produced into the output and gives it the
  // whole buffer again.
  void collect() {
    out_.append(reinterpret_cast<char*>(buf_.data()), buf_.size() - zs_.avail_out);
    resetOutput();
  }
  void resetOutput() {
    zs_.next_out = buf_.data();
    zs_.avail_out = static_cast<uInt>(buf_.size());
  }
  base::Error zlibError(int rc) const {
    const char* msg = zs_.msg ? zs_.msg : zError(rc);
    return base::Errorf("zlib: {}", msg ? msg : "unknown error");
  }

  z_stream zs_;
  gz_header head_;
  bool initialised_ = false;
  bool finished_ = false;
  base::Error init_error_;
  std::array<unsigned char, 64 * 1024> buf_{};
  std::string out_;
};

}  // namespace

base::Status CheckFiles(const Files& files) {
  if (files.empty()) return base::Fail(base::Errorf("bundlestore: cannot pack an empty file set"));
  if (files.size() > static_cast<size_t>(MaxFiles)) {
    return base::Fail(base::Errorf("bundlestore: bundle has {} files, max {}", files.size(), MaxFiles));
  }
  for (const auto& [name, content] : files) {
    if (!safeArchiveName(name)) {
      return base::Fail(base::Errorf("bundlestore: {} is not a safe archive entry name", base::Quote(name)));
    }
  }
  int64_t total = 0;
  for (const auto& [name, content] : files) {
    total += static_cast<int64_t>(content.size());
    if (total > MaxUncompressedBytes) {
      return base::Fail(base::Errorf("bundlestore: bundle exceeds {} uncompressed bytes", MaxUncompressedBytes));
    }
  }
  return {};
}

base::Result<std::string> PackFiles(const Files& files) {
  ORVEL_TRY(CheckFiles(files));

  // The map iterates its names in ascending byte order.
  GzipWriter gz;
  static const Block kZeroBlock{};
  static const char kZeros[kBlockSize] = {};
  for (const auto& [name, content] : files) {
    base::Status st;
    if (name.size() > kNameFieldSize) {
      // The whole name, NUL-terminated, as the body of a long-name entry
      // just before the entry whose name field holds its first 100 bytes.
      std::string longName = name + '\0';
      st = gz.Write(header(kLongNameEntry, kTypeGNULongName, 0, longName.size()));
      if (st) st = gz.Write(longName);
      if (st) st = gz.Write(kZeros, padding(longName.size()));
    }
    if (st) st = gz.Write(header(name, kTypeRegular, kEntryMode, content.size()));
    if (!st) return base::Fail(base::Wrap(st.error(), "bundlestore: write tar header {}", base::Quote(name)));
    st = gz.Write(content);
    if (st) st = gz.Write(kZeros, padding(content.size()));
    if (!st) return base::Fail(base::Wrap(st.error(), "bundlestore: write tar body {}", base::Quote(name)));
  }
  // The end-of-archive marker: two zero blocks, and no record padding.
  base::Status st = gz.Write(kZeroBlock);
  if (st) st = gz.Write(kZeroBlock);
  if (!st) return base::Fail(base::Wrap(st.error(), "bundlestore: close tar"));
  if (auto cst = gz.Close(); !cst) {
    return base::Fail(base::Wrap(cst.error(), "bundlestore: close gzip"));
  }
  return gz.Take();
}

}  // namespace bundlestore
