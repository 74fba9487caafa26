// libcrypto, opened on first use (libcrypto_lazy.cc): the program calls the
// functions of the OpenSSL headers as usual, after LoadLibcrypto.
#pragma once

#include "base/error.h"

namespace crypto {

// The library file libcrypto is opened from.
inline constexpr const char* kLibcryptoFile = "libcrypto.so.3";

// Opens libcrypto: once, by whichever caller comes first; its failure reads
// "libcrypto could not be loaded: <the loader's reason>", every time.
base::Status LoadLibcrypto();

// Whether LoadLibcrypto has succeeded already, so that using the library
// costs nothing more.
bool LibcryptoLoaded();

}  // namespace crypto
