// Operations shared by the files of this package (and its tests).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bundlestore {

// The library file zlib is opened from (zlib_lazy.cc), and the opening:
// once, by whichever caller comes first; its failure reads "zlib could not
// be loaded: <the loader's reason>", every time.
inline constexpr const char* kZlibLibrary = "libz.so.1";
base::Status loadZlib();

// The entry name rule shared by both directions: not empty, "." or "..";
// no "/" or "\"; no ".." anywhere; no character below 32 and no DEL.
bool safeArchiveName(std::string_view name);

// The files of a bundle as PackFiles and tar writers of its kind write it
// (one gzip member, GNU or ustar headers of regular files, GNU long names),
// read with zlib alone; absent for anything else, which UnpackFiles then
// reads through libarchive. What it returns is what that reader returns
// for the same bytes.
std::optional<std::map<std::string, std::string>> readPlainBundle(std::string_view bundle);
// UnpackFiles through libarchive alone, whatever the bundle.
base::Result<std::map<std::string, std::string>> unpackArchive(std::string_view bundle);

}  // namespace bundlestore
