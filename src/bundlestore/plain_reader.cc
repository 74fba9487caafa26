// The reader for bundles as they are written (by PackFiles, GNU tar or a
// tar writer of that kind): one gzip member over GNU or ustar headers of
// regular files, GNU long names and the end marker. It needs only zlib, so
// a run of an installed agent does not load libarchive and its chain.
//
// It accepts a strict subset of what the libarchive reader accepts, with
// the same result; anything else (pax headers, other entry types, a damaged
// or unusual header, any limit reached, trailing data) it declines, and
// the libarchive reader decides, with its own refusals and messages.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"

namespace bundlestore {

namespace {

constexpr size_t kBlock = 512;

// What a bundle within the limits can inflate to: its content, a header
// and padding per entry, a long name with its own header per entry, and
// the end marker. A stream that holds more is declined.
constexpr size_t kMaxTarBytes = static_cast<size_t>(MaxUncompressedBytes) + 64 * 1024 * 8;

// The whole stream inflated, when it is one complete gzip member with
// nothing after it and no more than kMaxTarBytes inside.
std::optional<std::string> inflateMember(std::string_view data) {
  if (!loadZlib()) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;  // gzip wrapper only
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  if (zs.avail_in != data.size()) {
    inflateEnd(&zs);
    return std::nullopt;
  }
  std::string out;
  // Bundles compress text; most fit the first guess.
  out.resize(std::min(kMaxTarBytes + 1, std::max<size_t>(64 * 1024, data.size() * 8)));
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK) break;
    if (zs.avail_out == 0) {
      if (out.size() > kMaxTarBytes) break;
      out.resize(std::min(kMaxTarBytes + 1, out.size() * 2));
    } else if (zs.avail_in == 0) {
      break;  // the input ended before the stream did
    }
  }
  size_t produced = zs.total_out;
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && produced <= kMaxTarBytes;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  out.resize(produced);
  return out;
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// A numeric header field: octal digits, optionally after blanks, ended by
// NUL or blank (or the field's end) and followed by nothing else.
std::optional<uint64_t> octalField(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') i++;
  size_t digits = i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; i++) {
    if (v > (std::numeric_limits<uint64_t>::max() >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  if (i == digits) return std::nullopt;
  for (; i < f.size(); i++) {
    if (f[i] != 0 && f[i] != ' ') return std::nullopt;
  }
  return v;
}

// The header's checksum holds, counted over unsigned bytes with the
// checksum field as blanks.
bool checksumHolds(std::string_view h) {
  auto want = octalField(h.substr(148, 8));
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *want;
}

// The text of a NUL-padded field.
std::string_view cField(std::string_view f) { return f.substr(0, std::min(f.find('\0'), f.size())); }

size_t padded(uint64_t n) { return static_cast<size_t>((n + kBlock - 1) / kBlock * kBlock); }

}  // namespace

std::optional<Files> readPlainBundle(std::string_view bundle) {
  auto tar = inflateMember(bundle);
  if (!tar) return std::nullopt;
  std::string_view t = *tar;
  Files files;
  int64_t total = 0;
  std::optional<std::string> longName;
  size_t pos = 0;
  for (;;) {
    if (t.size() - pos < kBlock) return std::nullopt;
    std::string_view h = t.substr(pos, kBlock);
    if (allZero(h)) {
      // The end marker; only zeros may follow it.
      if (longName || !allZero(t.substr(pos))) return std::nullopt;
      break;
    }
    if (!checksumHolds(h)) return std::nullopt;
    bool gnu = h.substr(257, 8) == std::string_view("ustar  \0", 8);
    bool ustar = h.substr(257, 8) == std::string_view(
                                         "ustar\0"
                                         "00",
                                         8);
    if (!gnu && !ustar) return std::nullopt;
    // A ustar name prefix would be joined to the name.
    if (ustar && !allZero(h.substr(345, 155))) return std::nullopt;
    // Nothing links anywhere; owner names convert as they stand.
    if (!allZero(h.substr(157, 100))) return std::nullopt;
    if (!base::ValidUTF8(cField(h.substr(265, 32))) || !base::ValidUTF8(cField(h.substr(297, 32)))) return std::nullopt;
    auto size = octalField(h.substr(124, 12));
    if (!size || *size > t.size() - pos - kBlock) return std::nullopt;
    std::string_view body = t.substr(pos + kBlock, static_cast<size_t>(*size));
    size_t next = pos + kBlock + padded(*size);
    if (next > t.size()) return std::nullopt;
    char type = h[156];

    if (type == 'L') {
      // A GNU long name for the entry after it: the name, then NULs only.
      if (!gnu || longName) return std::nullopt;
      size_t end = body.find('\0');
      if (end == 0 || end == std::string_view::npos || !allZero(body.substr(end))) return std::nullopt;
      longName = std::string(body.substr(0, end));
      pos = next;
      continue;
    }
    if (type != '0' && type != '\0') return std::nullopt;
    std::string name = longName ? std::move(*longName) : std::string(cField(h.substr(0, 100)));
    longName.reset();
    if (!safeArchiveName(name) || !base::ValidUTF8(name) || files.contains(name)) return std::nullopt;
    if (files.size() >= static_cast<size_t>(MaxFiles)) return std::nullopt;
    total += static_cast<int64_t>(body.size());
    if (total > MaxUncompressedBytes) return std::nullopt;
    files.emplace(std::move(name), std::string(body));
    pos = next;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

}  // namespace bundlestore
