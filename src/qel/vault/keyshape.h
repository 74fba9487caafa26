// What the shape of an API key tells without showing it: a fingerprint
// for log lines and the advice for a key sent to another provider's
// address. Neither text holds a character of the key.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// How a key is described in log lines: "(none)" for a blank key,
// "…(len N, looks like ID)" for a recognised shape, else "…(len N)". The
// text holds no character of the key.
std::string keyFingerprint(std::string_view key);

// Advice for a 401 or 403 reply from `base_url` when `key` has the shape of
// another provider's keys than the one whose base URL it was sent to; empty
// otherwise.
std::string endpointErrorHint(int status, std::string_view base_url, std::string_view key);

}  // namespace qel
