// The OAuth access token that a tool call sends to a connected server.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "qel/mcp/registry_internal.h"

namespace qel {

// Opens a value sealed with the vault key, kept as standard Base64 of its
// ciphertext and of its nonce. Errors: the key's, "qel: mcp server %q
// <what> is corrupt: %w", "qel: decrypt mcp server %q <what>: %w".
base::Result<std::string> openSealed(std::string_view label, std::string_view what, std::string_view ciphertext,
                                     std::string_view nonce);

// The access token to send for `row`: empty unless the row is connected
// ("authorized") and holds one.
base::Result<std::string> localAccessToken(const base::Context& ctx, const storedMCPServer& row);

}  // namespace qel
