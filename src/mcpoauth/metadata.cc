/*
 * Builds the discovery addresses for a resource or an issuer, checks the two metadata documents
 * found there, and assembles the address that starts an authorization. A flow runs from
 * MetadataURL to ParseResourceMetadata, then for one of the listed servers from
 * AuthServerMetadataURL to ParseAuthServerMetadata, whose result AuthorizeURL takes. Fetching is
 * left to the caller. Failures come back through invalidMetadata, so callers can match
 * ErrInvalidMetadata whatever went wrong.
 */
#include "base/record.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "mcpoauth/mcpoauth.h"
#include "mcpoauth/mcpoauth_internal.h"

namespace mcpoauth {

namespace {

// The quoted strings are the member names in the JSON document, so they must stay even if a C++
// field is renamed.
template <typename V, typename R>
void visitResourceMetadata(V& v, R& r) {
  v("resource", r.Resource);
  v("authorization_servers", r.AuthorizationServers);
  v("scopes_supported", r.ScopesSupported, base::kOmitEmpty);
  v("bearer_methods_supported", r.BearerMethods, base::kOmitEmpty);
}

template <typename V, typename R>
void visitAuthServerMetadata(V& v, R& r) {
  v("issuer", r.Issuer);
  v("authorization_endpoint", r.AuthorizationEndpoint);
  v("token_endpoint", r.TokenEndpoint);
  v("registration_endpoint", r.RegistrationEndpoint, base::kOmitEmpty);
  v("scopes_supported", r.ScopesSupported, base::kOmitEmpty);
  v("code_challenge_methods_supported", r.CodeChallengeMethods, base::kOmitEmpty);
}

// "<ErrInvalidMetadata>: <detail>", wrapping ErrInvalidMetadata.
base::Error invalidMetadata(std::string_view detail) {
  return base::Wrapf(ErrInvalidMetadata, "{}: {}", ErrInvalidMetadata, detail);
}

// Reads a JSON document into a record as a JSON decoder does: a document
// of null leaves the record empty.
template <typename T>
base::Result<T> decodeDocument(std::string_view body) {
  auto doc = base::ParseOrdered(body);
  if (!doc) return base::Fail(doc.error());
  T out{};
  if (auto st = decodeJSON(*doc, out); !st) return base::Fail(st.error());
  return out;
}

// Puts the prefix in front of the existing path instead of after it. With the protected-resource
// prefix, the path /mcp/ becomes /.well-known/oauth-protected-resource/mcp, and a bare / leaves
// just the prefix.
base::Result<std::string> wellKnownURL(std::string_view raw, std::string_view prefix) {
  auto u = httpclient::ParseURLReference(raw);
  if (!u) return base::Fail(invalidMetadata(u.error().message()));
  std::string path = u->path;
  if (base::HasSuffix(path, "/")) path.pop_back();
  u->path = std::string(prefix) + path;
  // raw_path still describes the old path, and the input's query and fragment do not belong to the
  // metadata address, so all go before String joins the parts.
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

}  // namespace

BASE_JSON_RECORD(ResourceMetadata, visitResourceMetadata)
BASE_JSON_RECORD(AuthServerMetadata, visitAuthServerMetadata)

bool isHTTPSURL(std::string_view text) {
  // A host is required, so an empty string or a relative reference is refused. Plain http passes
  // for the three loopback names only: http with localhost is accepted, http with example.com is
  // not.
  auto u = httpclient::ParseURLReference(base::TrimSpace(text));
  if (!u || u->host.empty()) return false;
  std::string scheme = base::AsciiLower(u->scheme);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = u->Hostname();
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool IsHTTPSURL(std::string_view text) { return isHTTPSURL(text); }

base::Result<std::string> MetadataURL(std::string_view resourceURL) {
  return wellKnownURL(resourceURL, "/.well-known/oauth-protected-resource");
}

base::Result<std::string> AuthServerMetadataURL(std::string_view issuerURL) {
  return wellKnownURL(issuerURL, "/.well-known/oauth-authorization-server");
}

base::Result<ResourceMetadata> ParseResourceMetadata(std::string_view body) {
  auto meta = decodeDocument<ResourceMetadata>(body);
  // Only the text of the decoding error is carried over; what callers can match is
  // ErrInvalidMetadata.
  if (!meta) return base::Fail(invalidMetadata(meta.error().message()));
  // A null document ends here too, so on success the list holds at least one entry.
  if (meta->AuthorizationServers.empty()) return base::Fail(invalidMetadata("no authorization_servers"));
  for (const auto& server : meta->AuthorizationServers) {
    if (!isHTTPSURL(server)) {
      return base::Fail(
          invalidMetadata(fmt::format("authorization server {} is not an https URL", base::Quote(server))));
    }
  }
  return meta;
}

base::Result<AuthServerMetadata> ParseAuthServerMetadata(std::string_view body) {
  auto meta = decodeDocument<AuthServerMetadata>(body);
  if (!meta) return base::Fail(invalidMetadata(meta.error().message()));
  // A missing endpoint is an empty string, which isHTTPSURL refuses, so this check covers absence
  // as well.
  if (!isHTTPSURL(meta->AuthorizationEndpoint)) {
    return base::Fail(invalidMetadata(
        fmt::format("authorization_endpoint {} is not an https URL", base::Quote(meta->AuthorizationEndpoint))));
  }
  if (!isHTTPSURL(meta->TokenEndpoint)) {
    return base::Fail(
        invalidMetadata(fmt::format("token_endpoint {} is not an https URL", base::Quote(meta->TokenEndpoint))));
  }
  return meta;
}

base::Result<std::string> AuthorizeURL(const AuthServerMetadata& meta, std::string_view clientID,
                                       std::string_view redirectURI, std::string_view state, const PKCE& pkce,
                                       std::string_view scope) {
  if (!isHTTPSURL(meta.AuthorizationEndpoint))
    return base::Fail(invalidMetadata("authorization_endpoint is not usable"));
  auto u = httpclient::ParseURLReference(meta.AuthorizationEndpoint);
  if (!u) return base::Fail(invalidMetadata(u.error().message()));

  std::vector<std::pair<std::string, std::string>> set = {
      {"response_type", "code"},
      {"client_id", std::string(clientID)},
      {"redirect_uri", std::string(redirectURI)},
      {"state", std::string(state)},
      {"code_challenge", pkce.CodeChallenge},
      {"code_challenge_method", pkce.ChallengeMethod},
  };
  if (!scope.empty()) set.emplace_back("scope", std::string(scope));

  std::vector<std::pair<std::string, std::string>> query;
  // Parameters the endpoint already carries are kept unless this request sets the same name. With
  // tenant=x&state=old, tenant=x survives and state=old gives way to the caller's state. An empty
  // scope is not in set, so a scope in the endpoint's own query stays.
  for (auto& pair : u->QueryPairs()) {
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || s.first == pair.first;
    if (!replaced) query.push_back(std::move(pair));
  }
  // This moves the names out of set, so it has to follow the loop that compares against them.
  for (auto& s : set) query.push_back(std::move(s));
  u->raw_query = httpclient::EncodeQuery(std::move(query));
  u->force_query = false;
  return u->String();
}

}  // namespace mcpoauth
