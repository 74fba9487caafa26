// The network side of connecting an account on an MCP server that asks for
// OAuth: the Discoverer probes a server with a JSON-RPC "tools/list"
// request and reports the server's challenge when it answers 401 or 403;
// the OAuthClient turns a challenge into an AuthRequirement (protected-
// resource metadata, then authorization-server metadata), registers this
// program as a public client (RFC 7591) and makes the authorization-code
// and refresh-token requests (RFC 6749, with PKCE).
//
// Every request goes through the program's HTTP client, ends with the
// caller's context, and is bounded by its own time-out (OAuthRequestTimeout
// unless the HTTPClient says otherwise). Replies are read up to a fixed
// limit, detected one byte past it. Both classes keep no state between
// calls and are safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/mcp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpoauth/mcpoauth.h"
#include "mcpregistry/mcpregistry.h"

namespace adapters::mcp {

// The most bytes of a tools/list reply that the probe reads.
inline constexpr int64_t MaxToolListBytes = 2 * 1024 * 1024;
// The most bytes of any reply of an authorization server (metadata,
// registration, tokens) that is read.
inline constexpr int64_t MaxOAuthReplyBytes = 256 * 1024;
// The time-out of one probe, metadata, registration or token request when
// the HTTPClient sets none, so that a server that never answers cannot hold
// a connection attempt or a tool call's token renewal for ever.
inline constexpr std::chrono::seconds OAuthRequestTimeout{30};

// Wrapped by the error of a token request that the authorization server
// refused with an OAuth error (a 4xx reply such as invalid_grant), as
// opposed to one that failed in transport, timed out, met a 5xx or 429
// reply, or got an unreadable answer. A refresh that fails with this error
// means the refresh token is no good any more; any other failure may pass.
extern const base::Error ErrTokenRefused;

// One tool of a server's tools/list reply.
struct DiscoveredTool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string InputSchema;  // "inputSchema": raw JSON, left out when empty
  std::string Annotations;  // "annotations": raw JSON, left out when empty

  // True only when the annotations are an object whose "readOnlyHint" is
  // true; absent or unreadable annotations give false.
  bool ReadOnly() const;
};

base::Status decodeJSON(const base::OrderedJson& v, DiscoveredTool& out);
base::OrderedJson ToJson(const DiscoveredTool& in);

// The payload of the probe's error when the server answered 401 or 403;
// find it with err.As<ChallengeError>(). The error's text is Message().
struct ChallengeError {
  std::string Status;           // the status text: "401 Unauthorized"
  std::string WWWAuthenticate;  // the reply's first WWW-Authenticate value, maybe empty
  std::string Endpoint;         // the URL that was probed

  // "the server requires authorization (%s) — connect an account to use
  // it" when the reply carried a challenge, otherwise "the server rejected
  // our credentials (%s) — check this server's auth settings".
  std::string Message() const;
};

class Discoverer {
 public:
  explicit Discoverer(HTTPClient http);

  // Probes the server: POST of {"jsonrpc":"2.0","id":1,"method":
  // "tools/list","params":{}} to its base URL followed by "/mcp", with the
  // credential header the server record calls for (none when it has no
  // credentials). Returns the tools whose name is not blank, names
  // trimmed, in the order received. Errors, in order of the checks:
  //   the endpoint's (see discoveryEndpoint);
  //   "could not build the discovery request: %w";
  //   "could not reach the server at %s: %w" (no reply, time-out);
  //   "could not read the server's reply: %w";
  //   "the server's tool list exceeds 2097152 bytes" (whatever the status);
  //   401 or 403: an error carrying ChallengeError;
  //   404: "no MCP endpoint at %s (%s) — check the server's URL";
  //   another status of 400 or above: "the server returned %s: %s";
  //   "the server's reply was not JSON-RPC: %s";
  //   "the server refused tools/list: %s" (a JSON-RPC error);
  //   "could not read the server's tool list: %w".
  base::Result<std::vector<DiscoveredTool>> ListTools(const base::Context& ctx,
                                                      const mcpregistry::Server& server) const;

 private:
  HTTPClient http_;
};

Discoverer NewDiscovererWithHTTPClient(HTTPClient http);

// What discovery found out about where to authorize.
struct AuthRequirement {
  // "required" when an authorization server's metadata was read,
  // otherwise "discovery_failed".
  std::string DiscoveryState;
  // The protected-resource metadata; its scope list is the challenge's
  // scope words when the challenge names a scope.
  mcpoauth::ResourceMetadata ResourceMeta;
  // The first authorization server's metadata that could be read.
  mcpoauth::AuthServerMetadata ServerMeta;
  // The protected-resource metadata URL that was used.
  std::string ResourceMetadataURL;
  // Why discovery failed; empty on success.
  std::string FailureReason;

  // The scope words of ResourceMeta joined by single spaces.
  std::string Scope() const;
};

class OAuthClient {
 public:
  explicit OAuthClient(HTTPClient http);

  // Reads the challenge, fetches the protected-resource metadata (at the
  // challenge's resource_metadata, else at the well-known location of the
  // endpoint) and the metadata of each listed authorization server in turn
  // until one can be read. Never fails: a failure is told by the state
  // "discovery_failed" and the reason. A resource_metadata address is
  // fetched only when it passes the https rule (or lies on the endpoint's
  // own origin) and the outbound URL guard.
  AuthRequirement DiscoverAuth(const base::Context& ctx, std::string_view endpoint,
                               std::string_view wwwAuthenticate) const;

  // Registers a public client (token_endpoint_auth_method "none") with
  // the authorization-code and refresh-token grants and one redirect URI;
  // returns its client id. Errors: "this server does not support automatic
  // client registration — an operator must supply a client id" (nothing is
  // sent), "build the registration request: %w", the transport errors
  // below, "the authorization server refused registration (%d): %s",
  // "the authorization server's registration reply carried no client_id".
  base::Result<std::string> RegisterClient(const base::Context& ctx, std::string_view registrationEndpoint,
                                           std::string_view clientName, std::string_view redirectURI) const;

  // The two token requests (no client secret, scope or resource sent).
  // Errors: "build the token request: %w", the transport errors below,
  // mcpoauth::ParseTokenResponse's for a reply below 400, and for a reply
  // of 400 or above "the authorization server refused the request (%s)"
  // (the OAuth error code, ": " and its description when there is one;
  // wraps ErrTokenRefused unless the status is 408, 429 or 5xx) or "the
  // authorization server returned %d: %s" (status and the shortened body).
  base::Result<mcpoauth::TokenResponse> ExchangeCode(const base::Context& ctx, std::string_view tokenEndpoint,
                                                     std::string_view code, std::string_view redirectURI,
                                                     std::string_view clientID, std::string_view verifier) const;
  base::Result<mcpoauth::TokenResponse> Refresh(const base::Context& ctx, std::string_view tokenEndpoint,
                                                std::string_view refreshToken, std::string_view clientID) const;

  // Transport errors of every request: "could not reach %s: %w" (the
  // URL's host and port; a time-out wraps httpclient::ErrTimeout), "could
  // not read the reply from %s: %w", "the reply from %s exceeds 262144
  // bytes".

 private:
  HTTPClient http_;
};

OAuthClient NewOAuthClientWithHTTPClient(HTTPClient http);

// A reply body shortened for a message: a text longer than 200 bytes
// becomes its first 200 bytes (backed off to a character boundary)
// followed by "…".
std::string Truncate(std::string_view text);

}  // namespace adapters::mcp
