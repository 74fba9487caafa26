// Operations shared by the files of this package (and its tests).
#pragma once

#include <string_view>

namespace bundlestore {

// The entry name rule shared by both directions: not empty, "." or "..";
// no "/" or "\"; no ".." anywhere; no character below 32 and no DEL.
bool safeArchiveName(std::string_view name);

}  // namespace bundlestore
