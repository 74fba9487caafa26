// Unescaping and form values as the server's requests carry them (Go's
// url.PathUnescape, url.ParseQuery and url.Values). The escapes for
// writing addresses are httpclient's (httpclient/url.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace httpserver {

// Decodes %XX escapes; "+" stays "+". A "%" not followed by two hex digits
// is an error: `invalid URL escape "%zz"`.
base::Result<std::string> PathUnescape(std::string_view s);
// As a form key or value: "+" is a space, otherwise as PathUnescape.
base::Result<std::string> QueryUnescape(std::string_view s);

// Form values: each key with its values in the order they came. Keys are
// kept in byte order, so Encode writes them sorted.
class Values {
 public:
  // The first value of `key`, or "" when it has none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>& All(std::string_view key) const;
  void Add(std::string key, std::string value);
  // Replaces every value of `key` with `value`.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return values_.empty(); }
  // "k=v&k2=v2", keys sorted, each key's values in order, escaped as
  // httpclient::QueryEscape (space as "+"). No leading "?".
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=2" as Go's url.ParseQuery: pairs split at "&", a pair
// without "=" has an empty value, empty pairs are skipped. A pair holding
// ";" or a bad escape is left out, and the first such problem is returned
// as the error alongside everything that did parse.
struct ParsedQuery {
  Values values;
  base::Error err;  // empty when every pair parsed
};
ParsedQuery ParseQuery(std::string_view raw);

}  // namespace httpserver
