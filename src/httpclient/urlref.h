// A URL reference read and written by the rules of Go's net/url: the
// reader of the addresses that people type and that servers publish
// (registered server addresses, OAuth metadata and endpoints), where a
// check must see the text exactly as those rules split it.
//
// Unlike ParseURL (url.h), which reads absolute request addresses through
// libcurl, ParseURLReference accepts every reference that net/url.Parse
// accepts (relative ones and ones without a host included), keeps the host
// as written (no lower-casing), and tells "no host" from "a port without a
// host name" ("http://:8080" has the host ":8080" and the host name "").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpclient {

struct URLReference {
  std::string scheme;     // lower-case; "" for a relative reference
  std::string opaque;     // the rest of "scheme:rest" when rest does not begin with "/"
  bool has_user = false;  // an "@" in the authority, even with nothing before it
  std::string user;       // decoded
  bool has_password = false;
  std::string password;      // decoded
  std::string host;          // host or host:port, as written ("[::1]:80" keeps its brackets)
  std::string path;          // decoded
  std::string raw_path;      // the path as written, when that differs from its default escaping
  bool omit_host = false;    // "scheme:/path": an empty authority left out when written
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without the "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written, when that differs from its default escaping

  // The host without its port, brackets removed ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The port as written after the host, or "".
  std::string Port() const;
  // The path as sent on the wire (raw_path when it still fits the path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The whole reference written back, as net/url's URL.String.
  std::string String() const;
  // The query's pairs in order; pairs that do not decode (a bad escape, a
  // ";") are skipped, as net/url's URL.Query does.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
};

// Parses `text` as net/url.Parse does. Errors read as net/url's:
//   parse "http://[::1": missing ']' in host
//   parse "://x": missing protocol scheme
base::Result<URLReference> ParseURLReference(std::string_view text);

}  // namespace httpclient
