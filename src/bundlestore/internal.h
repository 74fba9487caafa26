// Operations shared by the files of this package (and its tests).
#pragma once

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

}  // namespace bundlestore
