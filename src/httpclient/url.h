// URL helpers for building request addresses and checking redirects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpclient {

// Escapes `s` for use as one path segment: everything but letters, digits,
// "-_.~" and "$&+:=@" becomes %XX (upper-case hex), so "/" travels as %2F
// and a space as %20 (Go's url.PathEscape).
std::string PathEscape(std::string_view s);

// Escapes `s` for use as a form query key or value: everything but letters,
// digits and "-_.~" becomes %XX, a space becomes "+" (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

// A form query "k=v&k2=v2" with keys and values escaped by QueryEscape and
// the pairs sorted by key (stable for repeated keys), as Go's
// url.Values.Encode writes it. No leading "?".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

// The parts of an absolute URL. `host` is lower-case and keeps the
// brackets of an IPv6 address; `port` is the explicit port or the scheme's
// default (0 when the scheme has none).
struct URL {
  std::string scheme;  // lower-case
  std::string user;
  std::string password;
  std::string host;
  int port = 0;
  std::string path;
  std::string query;
};

base::Result<URL> ParseURL(std::string_view url);

// Resolves `ref` (a Location value: absolute, scheme-relative, absolute
// path or relative path) against the absolute URL `base`.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// True when both URLs have the same scheme, host and port: the only case in
// which credentials may travel on with a redirect.
bool SameOrigin(const URL& a, const URL& b);

// `url` without the "user:password@" part of its authority, otherwise as
// written; for messages and for reporting where a request ended.
std::string StripUserinfo(std::string_view url);

}  // namespace httpclient
