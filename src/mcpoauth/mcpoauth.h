// The parts of OAuth 2.0 that the MCP client side needs and that send
// nothing over the network: the "WWW-Authenticate" Bearer challenge
// (RFC 6750), the protected-resource and authorization-server metadata
// (RFC 9728, RFC 8414) with their https rule, PKCE S256 (RFC 7636) and the
// state value, the pending authorization attempt, the authorization URL,
// the token reply and the two token request forms, the renewal rule, the
// note shown for a server's authorization state, and the choice of the
// header that authenticates a call to a server.
//
// Everything here is a plain function or record without shared state, safe
// from any thread. Errors are plain sentences that wrap the sentinels below,
// so callers test for them with Error::Is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace mcpoauth {

// "no usable WWW-Authenticate challenge".
extern const base::Error ErrNoChallenge;
// "invalid protected-resource metadata": wrapped by every metadata,
// metadata-URL and authorization-URL error, the authorization server's too.
extern const base::Error ErrInvalidMetadata;
// "authorization state does not match a pending attempt".
extern const base::Error ErrStateMismatch;
// "authorization attempt expired".
extern const base::Error ErrAttemptExpired;
// "credential holds a control character": wrapped by Resolve when the
// credential it chose, or the header name, holds CR, LF or another control
// character and so cannot travel in a header.
extern const base::Error ErrUnsendableCredential;

// A parsed Bearer challenge.
struct BearerChallenge {
  std::string AuthScheme;             // always "Bearer" once parsed
  std::string ResourceMetadataParam;  // "resource_metadata"
  std::string ScopeParam;             // "scope"
  std::string RealmParam;             // "realm"
  std::string ErrorParam;             // "error"
};

// The protected-resource metadata document.
struct ResourceMetadata {
  std::string Resource;                           // "resource"
  std::vector<std::string> AuthorizationServers;  // "authorization_servers"
  std::vector<std::string> ScopesSupported;       // "scopes_supported", omitted when empty
  std::vector<std::string> BearerMethods;         // "bearer_methods_supported", omitted when empty
};

// The authorization-server metadata document.
struct AuthServerMetadata {
  std::string Issuer;                             // "issuer"
  std::string AuthorizationEndpoint;              // "authorization_endpoint"
  std::string TokenEndpoint;                      // "token_endpoint"
  std::string RegistrationEndpoint;               // "registration_endpoint", omitted when empty
  std::vector<std::string> ScopesSupported;       // "scopes_supported", omitted when empty
  std::vector<std::string> CodeChallengeMethods;  // "code_challenge_methods_supported", omitted when empty
};

struct PKCE {
  std::string CodeVerifier;     // 43 characters
  std::string CodeChallenge;    // 43 characters
  std::string ChallengeMethod;  // "S256"
};

// How long an authorization attempt stays valid after it was created.
inline constexpr std::chrono::minutes AttemptLifetime{10};
// How long before its expiry an access token is renewed.
inline constexpr std::chrono::minutes RefreshMargin{5};

// One authorization in progress.
struct Attempt {
  std::string State;
  std::string ServerID;  // the server's label
  std::string TenantID;
  std::string UserSubject;  // blank when not bound to a user
  std::string Verifier;     // the PKCE verifier
  std::string Issuer;
  std::string TokenURL;
  std::string RedirectURI;
  std::string Scope;
  base::SysTime CreatedAt{};
  std::optional<base::SysTime> UsedAt;  // when the attempt was completed

  // True when `now` is later than CreatedAt plus AttemptLifetime; exactly
  // at that moment the attempt is still valid.
  bool Expired(base::SysTime now) const;
  // Checks, in order, and fails at the first that does not hold: the state
  // is the attempt's (ErrStateMismatch), the attempt was not completed
  // ("%w: this authorization was already completed", ErrStateMismatch),
  // the tenant is the attempt's (ErrStateMismatch), the user subject is
  // the attempt's when the attempt has one (ErrStateMismatch), it has not
  // expired (ErrAttemptExpired). Comparisons are exact.
  base::Status Validate(std::string_view state, std::string_view tenant, std::string_view userSubject,
                        base::SysTime now) const;
};

// The token endpoint's reply.
struct TokenResponse {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  int64_t ExpiresIn = 0;     // "expires_in", whole seconds
  std::string RefreshToken;  // "refresh_token", omitted when empty
  std::string Scope;         // "scope", omitted when empty
};

base::Status decodeJSON(const base::OrderedJson& v, ResourceMetadata& out);
base::OrderedJson ToJson(const ResourceMetadata& in);
base::Status decodeJSON(const base::OrderedJson& v, AuthServerMetadata& out);
base::OrderedJson ToJson(const AuthServerMetadata& in);
base::Status decodeJSON(const base::OrderedJson& v, TokenResponse& out);
base::OrderedJson ToJson(const TokenResponse& in);

// Reads a "WWW-Authenticate" value. A blank one fails with ErrNoChallenge
// itself, another scheme with "%w: scheme %q is not Bearer". Parameter
// names match in any letter case; unknown ones are ignored.
base::Result<BearerChallenge> ParseChallenge(std::string_view header);

// The protected-resource metadata URL of a resource URL, and the
// authorization-server metadata URL of an issuer URL: the well-known path
// followed by the URL's own path (one trailing "/" dropped), on the same
// scheme, host and port, without query or fragment. A URL that does not
// parse fails with "%w: %v" (ErrInvalidMetadata).
base::Result<std::string> MetadataURL(std::string_view resourceURL);
base::Result<std::string> AuthServerMetadataURL(std::string_view issuerURL);

// The https rule of metadata and endpoints, for callers that check an
// address before they fetch it: https on any host, or plain http on
// exactly 127.0.0.1, ::1 or localhost.
bool IsHTTPSURL(std::string_view text);

// Decode the documents and check their https rule; every error wraps
// ErrInvalidMetadata.
base::Result<ResourceMetadata> ParseResourceMetadata(std::string_view body);
base::Result<AuthServerMetadata> ParseAuthServerMetadata(std::string_view body);

// A fresh PKCE pair from the system's random source ("generate pkce
// verifier: %w" when it fails), and a fresh state of 32 characters
// ("generate oauth state: %w").
base::Result<PKCE> NewPKCE();
base::Result<std::string> NewState();

// The URL to open in the browser: the authorization endpoint with its own
// query kept and response_type, client_id, redirect_uri, state,
// code_challenge, code_challenge_method and (when not empty) scope set,
// the query written with its keys in sorted order. An endpoint that fails
// the https rule gives "%w: authorization_endpoint is not usable", one that
// does not parse "%w: %v" (ErrInvalidMetadata).
base::Result<std::string> AuthorizeURL(const AuthServerMetadata& meta, std::string_view clientID,
                                       std::string_view redirectURI, std::string_view state, const PKCE& pkce,
                                       std::string_view scope);

// Reads the token endpoint's reply: "token response is not JSON: %w",
// "token response carries no access_token", "token type %q is not Bearer".
// Tokens are kept as sent.
base::Result<TokenResponse> ParseTokenResponse(std::string_view body);

// When an access token of `expiresIn` seconds expires; none for zero or
// less. A lifetime too long to represent saturates at the latest time.
std::optional<base::SysTime> ExpiryFrom(int64_t expiresIn, base::SysTime now = std::chrono::system_clock::now());
// True when the expiry is known and `now` plus RefreshMargin is later.
bool NeedsRefresh(const std::optional<base::SysTime>& expiry, base::SysTime now = std::chrono::system_clock::now());

// Form values of a token request, every key present even when its value is
// empty. Encode them with httpclient::EncodeQuery (keys in sorted order).
using FormValues = std::vector<std::pair<std::string, std::string>>;
FormValues TokenRequestForm(std::string_view code, std::string_view redirectURI, std::string_view clientID,
                            std::string_view verifier);
FormValues RefreshRequestForm(std::string_view refreshToken, std::string_view clientID);

// The note shown for a server's authorization state ("required",
// "authorized", "discovery_failed"; anything else needs no authorization).
std::string HumanizeState(std::string_view authState);

// The header that authenticates a call to a server, and where its
// credential came from: "run_override", "oauth", "static" or "none".
struct AuthHeader {
  std::string Name;  // empty when no header is sent
  std::string Value;
  std::string Source;
};

// Chooses the header; the first rule that applies wins:
//  1. a non-blank override: "Authorization: Bearer <override>";
//  2. a non-blank OAuth token: "Authorization: Bearer <token>";
//  3. a non-blank secret of kind "bearer": "Authorization: Bearer <secret>";
//  4. a non-blank secret of kind "header" with a non-blank header name: that
//     header carrying the secret;
//  5. no header.
// Every value and the header name are used trimmed; the kind is compared
// trimmed and in lower case. A chosen credential or header name that holds
// a control character fails with ErrUnsendableCredential instead of being
// sent.
base::Result<AuthHeader> Resolve(std::string_view secret, std::string_view authKind, std::string_view headerName,
                                 std::string_view oauthToken, std::string_view overrideToken);

}  // namespace mcpoauth
