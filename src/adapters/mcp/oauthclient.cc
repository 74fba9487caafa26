/*
 * Finds out how to authorize against an MCP server that answered with a challenge, then makes the
 * registration and token requests that follow. Discovery goes from the challenge to the resource
 * metadata and on to the first authorization server whose metadata can be used; it reports failure
 * inside its record, while the other calls return an error. Requests are built by outgoing and
 * sent by send, which together apply the time-out, redirect and reply-size bounds. The methods are
 * const and keep nothing between calls, so the caller carries endpoints, client id and tokens from
 * one step to the next.
 */
#include "adapters/mcp/discovery.h"
#include "adapters/mcp/mcp_internal.h"
#include "base/record.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "mcpoauth/mcpoauth.h"

namespace adapters::mcp {

// Callers test for this with Is to tell a dead grant from a failed attempt. postForm attaches it
// only when the reply both carries an OAuth error code and has a status that isRefusal accepts.
const base::Error ErrTokenRefused = base::Error::New("the authorization server refused the grant");

namespace {

// The error reply of a token endpoint (RFC 6749 section 5.2).
struct oauthErrorReply {
  std::string Error;             // "error"
  std::string ErrorDescription;  // "error_description"
};

template <typename V, typename R>
void visitOAuthErrorReply(V& v, R& r) {
  v("error", r.Error);
  v("error_description", r.ErrorDescription);
}

BASE_JSON_RECORD(oauthErrorReply, visitOAuthErrorReply)

struct registrationReply {
  // Other members of the reply, a client_secret among them, are dropped: the client registers as
  // one without a secret.
  std::string ClientID;  // "client_id"
};

template <typename V, typename R>
void visitRegistrationReply(V& v, R& r) {
  v("client_id", r.ClientID);
}

BASE_JSON_RECORD(registrationReply, visitRegistrationReply)

template <typename T>
base::Result<T> decodeReply(std::string_view text) {
  // Success does not mean that the field is filled: {"client_id":""} decodes too, so callers also
  // check for an empty string.
  auto doc = base::ParseOrdered(text);
  if (!doc) return base::Fail(doc.error());
  T out{};
  if (auto st = decodeJSON(*doc, out); !st) return base::Fail(st.error());
  return out;
}

struct Reply {
  std::string body;
  int status = 0;
};

// A request to an authorization server: its URL read as a reference (so
// that the host can name it in messages), the client's bounds, the reply
// cap.
struct Outgoing {
  httpclient::Request req;
  std::string host;  // host and port as written in the URL
};

base::Result<Outgoing> outgoing(const HTTPClient& http, std::string_view method, std::string_view url) {
  auto target = httpclient::ParseURLReference(url);
  if (!target) return base::Fail(target.error());
  Outgoing out{boundedRequest(http), target->host};
  out.req.method = std::string(method);
  out.req.url = target->String();
  // boundedRequest marks a longer body as truncated instead of failing, which is why send has to
  // look at that flag.
  out.req.max_body = MaxOAuthReplyBytes;
  return out;
}

// Sends the request and reads the reply through MaxOAuthReplyBytes.
base::Result<Reply> send(const base::Context& ctx, const Outgoing& out) {
  auto resp = httpclient::Do(ctx, out.req);
  // InBody separates a server that began to answer from one that was never reached. Wrapping keeps
  // the cause, so Is still finds a time-out or a cancellation behind either text.
  if (!resp) {
    if (httpclient::InBody(resp.error())) {
      return base::Fail(base::Wrap(resp.error(), "could not read the reply from {}", out.host));
    }
    return base::Fail(base::Wrap(resp.error(), "could not reach {}", out.host));
  }
  // A cut body must not reach the parsers, which would blame its JSON or, if only trailing blanks
  // were lost, accept it.
  if (resp->truncated) {
    return base::Fail(base::Errorf("the reply from {} exceeds {} bytes", out.host, MaxOAuthReplyBytes));
  }
  return Reply{std::move(resp->body), resp->status};
}

// A 4xx reply says the grant itself was refused; 408 and 429 say only
// "not now", and 5xx replies are the server's own trouble.
bool isRefusal(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

base::Result<mcpoauth::TokenResponse> postForm(const base::Context& ctx, const HTTPClient& http, std::string_view url,
                                               const mcpoauth::FormValues& form) {
  auto out = outgoing(http, "POST", url);
  if (!out) return base::Fail(base::Wrap(out.error(), "build the token request"));
  out->req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  out->req.headers.emplace_back("Accept", "application/json");
  out->req.body = httpclient::EncodeQuery(form);
  ORVEL_ASSIGN_OR_RETURN(Reply reply, send(ctx, *out));
  // A status below 400 is not yet success: the parser still refuses a body without a usable
  // access_token.
  if (reply.status < 400) return mcpoauth::ParseTokenResponse(reply.body);

  auto refusal = decodeReply<oauthErrorReply>(reply.body);
  // An HTML page or an empty "error" is no OAuth answer, so even with status 400 it falls through
  // to the plain error below and does not count as a refusal.
  if (refusal && !refusal->Error.empty()) {
    std::string detail = refusal->Error;
    if (!refusal->ErrorDescription.empty()) detail += ": " + refusal->ErrorDescription;
    std::string text = fmt::format("the authorization server refused the request ({})", detail);
    // The text is the same on both paths; only the wrapped ErrTokenRefused differs. A 400 with
    // "invalid_grant" gets it, a 500 with "server_error" does not.
    if (isRefusal(reply.status)) return base::Fail(base::Wrapf(ErrTokenRefused, "{}", text));
    return base::Fail(base::Error::New(std::move(text)));
  }
  return base::Fail(base::Errorf("the authorization server returned {}: {}", reply.status, Truncate(reply.body)));
}

base::Result<std::string> fetch(const base::Context& ctx, const HTTPClient& http, std::string_view url) {
  auto out = outgoing(http, "GET", url);
  if (!out) return base::Fail(base::Wrap(out.error(), "build the metadata request"));
  out->req.headers.emplace_back("Accept", "application/json");
  ORVEL_ASSIGN_OR_RETURN(Reply reply, send(ctx, *out));
  if (reply.status >= 400) return base::Fail(base::Errorf("{} returned {}", url, reply.status));
  return std::move(reply.body);
}

// True when both URLs name the same scheme, host and port.
bool sameOrigin(std::string_view a, std::string_view b) {
  // A URL that does not parse matches no origin, so the https rule then decides alone.
  auto ua = httpclient::ParseURL(a);
  auto ub = httpclient::ParseURL(b);
  return ua && ub && httpclient::SameOrigin(*ua, *ub);
}

// Whether a resource_metadata address that a challenge names may be
// fetched: it must hold to the https rule, unless it lies on the probed
// endpoint's own origin (whose plain http the probe already accepted), and
// pass the outbound URL guard.
base::Status checkChallengeMetadataURL(std::string_view url, std::string_view endpoint) {
  if (!mcpoauth::IsHTTPSURL(url) && !sameOrigin(url, endpoint)) {
    return base::Fail(base::Errorf("{} is not an https URL", base::Quote(url)));
  }
  // The guard also runs for addresses excused from https; it refuses, for example, a URL with a
  // user name and password in it.
  return validateBaseURL(url);
}

}  // namespace

std::string AuthRequirement::Scope() const { return base::Join(ResourceMeta.ScopesSupported, " "); }

// A zero Timeout is replaced here, once for all later requests. The limit holds per request, so a
// discovery that tries several servers can take several times as long.
OAuthClient::OAuthClient(HTTPClient http) : http_(withRequestTimeout(std::move(http))) {}

OAuthClient NewOAuthClientWithHTTPClient(HTTPClient http) { return OAuthClient(std::move(http)); }

AuthRequirement OAuthClient::DiscoverAuth(const base::Context& ctx, std::string_view endpoint,
                                          std::string_view wwwAuthenticate) const {
  AuthRequirement out;
  // The record starts as a failure and becomes "required" only after both metadata documents have
  // parsed, so an early return needs to set nothing but FailureReason.
  out.DiscoveryState = "discovery_failed";

  auto challenge = mcpoauth::ParseChallenge(wwwAuthenticate);
  if (!challenge) {
    out.FailureReason =
        "the server refused us but did not offer a Bearer challenge, so there is nothing to authorize against";
    return out;
  }

  std::string metaURL = base::TrimSpace(challenge->ResourceMetadataParam);
  if (!metaURL.empty()) {
    if (auto st = checkChallengeMetadataURL(metaURL, endpoint); !st) {
      out.FailureReason = fmt::format("the server's authorization metadata address is unusable: {}", st.error());
      return out;
    }
  } else {
    auto derived = mcpoauth::MetadataURL(endpoint);
    if (!derived) {
      out.FailureReason = "the server did not say where to authorize";
      return out;
    }
    metaURL = std::move(*derived);
  }
  // Set only after the checks, so a refused address leaves the field empty, while a failed fetch
  // leaves it filled.
  out.ResourceMetadataURL = metaURL;

  auto body = fetch(ctx, http_, metaURL);
  if (!body) {
    out.FailureReason = fmt::format("could not read the server's authorization metadata: {}", body.error());
    return out;
  }
  auto resource = mcpoauth::ParseResourceMetadata(*body);
  if (!resource) {
    out.FailureReason = fmt::format("the server's authorization metadata is unusable: {}", resource.error());
    return out;
  }
  out.ResourceMeta = std::move(*resource);

  base::Error last;
  // The first server with usable metadata wins and later ones are not asked. A failure only
  // replaces `last`, so the final reason is that of the last server tried.
  for (const std::string& issuer : out.ResourceMeta.AuthorizationServers) {
    auto url = mcpoauth::AuthServerMetadataURL(issuer);
    if (!url) {
      last = url.error();
      continue;
    }
    auto doc = fetch(ctx, http_, *url);
    if (!doc) {
      last = doc.error();
      continue;
    }
    auto meta = mcpoauth::ParseAuthServerMetadata(*doc);
    if (!meta) {
      last = meta.error();
      continue;
    }
    out.ServerMeta = std::move(*meta);
    out.DiscoveryState = "required";
    // Scopes in the challenge replace the metadata's list, they are not added to it. Commas count
    // as blanks: "read, write,," gives "read" and "write".
    if (!challenge->ScopeParam.empty()) {
      std::string words = challenge->ScopeParam;
      std::replace(words.begin(), words.end(), ',', ' ');
      out.ResourceMeta.ScopesSupported = base::Fields(words);
    }
    return out;
  }
  out.FailureReason = fmt::format("none of the server's authorization servers could be reached: {}", last);
  return out;
}

base::Result<std::string> OAuthClient::RegisterClient(const base::Context& ctx, std::string_view registrationEndpoint,
                                                      std::string_view clientName, std::string_view redirectURI) const {
  if (base::IsBlank(registrationEndpoint)) {
    return base::Fail(base::Errorf(
        "this server does not support automatic client registration — an operator must supply a client id"));
  }
  base::OrderedJson body = base::OrderedJson::object();
  body["client_name"] = std::string(clientName);
  body["grant_types"] = {"authorization_code", "refresh_token"};
  // The braces make an array of one element; a bare string would be written as a JSON string.
  body["redirect_uris"] = {std::string(redirectURI)};
  body["response_types"] = {"code"};
  // postForm sends the client id in the form and no secret, so the client has to be registered as
  // a public one.
  body["token_endpoint_auth_method"] = "none";

  auto out = outgoing(http_, "POST", registrationEndpoint);
  if (!out) return base::Fail(base::Wrap(out.error(), "build the registration request"));
  out->req.headers.emplace_back("Content-Type", "application/json");
  out->req.headers.emplace_back("Accept", "application/json");
  out->req.body = base::Marshal(body);
  ORVEL_ASSIGN_OR_RETURN(Reply reply, send(ctx, *out));
  if (reply.status >= 400) {
    return base::Fail(
        base::Errorf("the authorization server refused registration ({}): {}", reply.status, Truncate(reply.body)));
  }
  auto registered = decodeReply<registrationReply>(reply.body);
  if (!registered || registered->ClientID.empty()) {
    return base::Fail(base::Errorf("the authorization server's registration reply carried no client_id"));
  }
  return std::move(registered->ClientID);
}

// The authorization server compares redirectURI and verifier with the authorization request that
// produced the code, so both must be the values used there.
base::Result<mcpoauth::TokenResponse> OAuthClient::ExchangeCode(const base::Context& ctx,
                                                                std::string_view tokenEndpoint, std::string_view code,
                                                                std::string_view redirectURI, std::string_view clientID,
                                                                std::string_view verifier) const {
  return postForm(ctx, http_, tokenEndpoint, mcpoauth::TokenRequestForm(code, redirectURI, clientID, verifier));
}

base::Result<mcpoauth::TokenResponse> OAuthClient::Refresh(const base::Context& ctx, std::string_view tokenEndpoint,
                                                           std::string_view refreshToken,
                                                           std::string_view clientID) const {
  return postForm(ctx, http_, tokenEndpoint, mcpoauth::RefreshRequestForm(refreshToken, clientID));
}

}  // namespace adapters::mcp
