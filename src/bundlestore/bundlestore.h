// Agent bundles: a flat gzip-compressed tar archive of named text files.
//
// Packing is deterministic (sorted names, fixed header fields, a gzip
// header without name or time), so the same file set always gives the same
// bytes and the same digest. Unpacking works in memory and accepts only a
// small flat set of regular files with safe names.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bundlestore {

// A file set: file name to content (any bytes, normally UTF-8 text).
using Files = std::map<std::string, std::string>;

// Limits, the same for packing and unpacking.
inline constexpr int MaxFiles = 64;
// Total content bytes, counted before compression.
inline constexpr int64_t MaxUncompressedBytes = 1048576;

// The modification time of every entry: the Unix epoch.
inline constexpr std::time_t EntryTime = 0;

// Packs `files` into a bundle: GNU tar entries in ascending byte order of
// their names (mode 0600, owner 0/0, time EntryTime), compressed with gzip
// at the default level. Refuses an empty set, more than MaxFiles files,
// unsafe names and more than MaxUncompressedBytes of content.
base::Result<std::string> PackFiles(const Files& files);

// The refusals of PackFiles, in its order and with its errors, without
// packing: for a caller that needs the files to be packable but not the
// bundle itself.
base::Status CheckFiles(const Files& files);

// Unpacks a bundle into a file set. Anything that is not a gzip stream of
// one tar archive holding 1 to MaxFiles regular files with safe, distinct
// names and at most MaxUncompressedBytes of content is refused, with no
// partial result. No entry is ever read more than one byte past the
// remaining allowance. Nothing is written to disk.
base::Result<Files> UnpackFiles(std::string_view bundle);

}  // namespace bundlestore
