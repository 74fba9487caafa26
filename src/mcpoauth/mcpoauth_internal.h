// Helpers of package mcpoauth that its own code and tests use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpoauth/mcpoauth.h"

namespace mcpoauth {

// A challenge's parameters split on the commas outside double quotes, each
// trimmed (quotes kept); an empty parameter is kept except at the end.
std::vector<std::string> splitParams(std::string_view text);

// The https rule of metadata and endpoints: https on any host, or plain
// http on exactly 127.0.0.1, ::1 or localhost (case-sensitive).
bool isHTTPSURL(std::string_view text);

// A source of `n` random bytes; the system's is base::ReadRandom.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;
base::Result<PKCE> newPKCEWith(const RandomSource& random);
base::Result<std::string> newStateWith(const RandomSource& random);
// The PKCE pair of a given verifier.
PKCE pkceFromVerifier(std::string verifier);

}  // namespace mcpoauth
