// JSON helpers shaped after Go's encoding/json.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Marshal writes JSON as Go does: compact (or indented with `indent`
// spaces), invalid UTF-8 replaced by U+FFFD, and <, >, &, U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029.
std::string Marshal(const Json& v, int indent = -1);
std::string Marshal(const OrderedJson& v, int indent = -1);
// Marshal without the HTML escapes (Go's SetEscapeHTML(false)).
std::string MarshalNoEscape(const Json& v, int indent = -1);

// Parses one JSON document; trailing text other than white space is an
// error. The message follows the parser's own wording.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// Compacts raw JSON text (which must be valid).
Result<std::string> Compact(std::string_view raw);

// Go's JSON type names for error messages ("string", "number", "object"...).
std::string JsonTypeName(const Json& v);

// Typed reads with Go's decoding rules: absent or null leaves `out` alone,
// a value of another type is an error naming the key.
Status GetString(const Json& obj, std::string_view key, std::string& out);
Status GetBool(const Json& obj, std::string_view key, bool& out);
Status GetInt(const Json& obj, std::string_view key, long long& out);

}  // namespace base
