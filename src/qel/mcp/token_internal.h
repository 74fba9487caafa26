// The OAuth connection of a registered server: the row updates, the sealed
// tokens and the access token that a tool call sends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "adapters/mcp/discovery.h"
#include "base/context.h"
#include "base/error.h"
#include "mcpoauth/mcpoauth.h"
#include "qel/mcp/registry_internal.h"

namespace qel {

// The name this program registers under, and the path of the console's
// callback that the redirect URI names.
inline constexpr std::string_view kMCPClientName = "qel (local)";
inline constexpr std::string_view kMCPCallbackPath = "/vault/mcp/oauth/callback";

// Opens a token sealed with the vault key, kept as standard Base64 of its
// ciphertext and of its nonce. Errors: the key's, "qel: stored token is
// corrupt: %w", "qel: stored token nonce is corrupt: %w", "qel: stored
// token could not be decrypted: %w".
base::Result<std::string> openSealed(std::string_view ciphertext, std::string_view nonce);

// Seals and stores the tokens of a token reply: state "authorized", the
// access token, the refresh token when the reply has one (the stored one
// stays otherwise), the expiry (removed when the reply gives none), no
// last error. A non-empty `clientID` is stored as the client the tokens
// were issued to.
base::Status storeLocalTokens(std::string_view label, const mcpoauth::TokenResponse& reply,
                              std::string_view clientID = "");
// storeLocalTokens for a row that `still` accepts when the write comes, all
// under the registry lock; a row it declines is left as it is (and the
// call succeeds).
base::Status storeLocalTokensIf(std::string_view label, const mcpoauth::TokenResponse& reply, std::string_view clientID,
                                const std::function<bool(const storedMCPServer&)>& still);

// The access token to send for `row`: empty unless the row is connected;
// renewed first when it expires within the refresh margin and a refresh
// token is stored. One renewal runs at a time per home folder, across
// processes (acquireMCPRenewalLock); a call that waited for another's
// renewal uses its result. A refresh token that the authorization server
// refuses resets the row to "required" ("qel: %q needs to be connected
// again: %w"), unless the row holds another refresh token by then, whose
// access token is used. A renewed token is stored only while the row still
// holds the tokens it renewed: after a disconnect or a new connection made
// meanwhile the row stays as that left it, and the call uses what it holds
// (no token after a disconnect). A renewal that fails otherwise (no answer,
// time-out, 5xx) keeps the stored tokens and serves the call with the
// access token until it has expired; then the call fails ("qel: could
// not renew the connection of %q: %w", without the token endpoint's
// address).
base::Result<std::string> localAccessToken(const base::Context& ctx, const storedMCPServer& row);

// localAccessToken with its own OAuth client and clock.
base::Result<std::string> localAccessTokenWith(const base::Context& ctx, const storedMCPServer& row,
                                               const adapters::mcp::OAuthClient& oauth,
                                               const std::function<base::SysTime()>& now);

// The clock of connection attempts (their creation, expiry and
// validation); tests set another.
std::function<base::SysTime()>& mcpConnectClock();

// RFC 3339 with nanoseconds (trailing zeros trimmed) in the local zone's
// offset ("Z" when the offset is zero), as "oauth_expires_at" is written.
std::string formatLocalRFC3339Nano(base::SysTime t);

}  // namespace qel
