// JSON helpers shaped after Go's encoding/json.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Marshal writes JSON as Go's encoding/json does: compact, or indented
// with `indent` spaces per level as MarshalIndent(v, "", "  ") for indent 2;
// object keys in the order of the value (byte order for Json); each byte
// that is not valid UTF-8 as \ufffd; <, >, &, U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029; floats as Go writes a float64
// (1.0 as "1", 1e-7 as "1e-7", 1e21 as "1e+21"; NaN and infinities as null).
std::string Marshal(const Json& v, int indent = -1);
std::string Marshal(const OrderedJson& v, int indent = -1);
// Marshal without the HTML escapes (Go's SetEscapeHTML(false)); U+2028 and
// U+2029 are still escaped, as Go does.
std::string MarshalNoEscape(const Json& v, int indent = -1);
std::string MarshalNoEscape(const OrderedJson& v, int indent = -1);

// Writes the bytes of Marshal(v, indent) through `write` as they are made,
// in pieces of about 64 KiB, so that memory stays bounded by the value and
// one piece rather than by the text (indenting a deeply nested value makes
// a text far larger than the value). The first write that fails ends the
// encoding and its error is returned; no write follows it.
using JsonWriteFunc = std::function<Status(std::string_view)>;
Status MarshalTo(const Json& v, int indent, const JsonWriteFunc& write);
Status MarshalTo(const OrderedJson& v, int indent, const JsonWriteFunc& write);
// Go's decoder refuses documents nested deeper than this.
inline constexpr int kMaxJsonDepth = 10000;

// Parses one JSON document; trailing text other than white space is an
// error. The message follows the parser's own wording. As Go's decoder:
// invalid UTF-8 and escaped surrogates that are not a pair read as U+FFFD,
// and nesting deeper than 10000 levels is an error. A smaller `max_depth`
// refuses shallower documents the same way ("exceeded max depth of N at
// byte K"), before anything is built: input that a program copies or
// walks recursively should come through a limit it can afford.
Result<Json> Parse(std::string_view text, int max_depth = kMaxJsonDepth);
Result<OrderedJson> ParseOrdered(std::string_view text, int max_depth = kMaxJsonDepth);
// Parses the first JSON value of `text`, as Go's json.Decoder.Decode reads
// one value from a request body: an object or array ends at its closing
// bracket and whatever follows it is not looked at; a top-level string,
// number or literal must end at white space or at the end of the text.
// Errors are Parse's.
Result<Json> ParseFirst(std::string_view text, int max_depth = kMaxJsonDepth);
Result<OrderedJson> ParseFirstOrdered(std::string_view text, int max_depth = kMaxJsonDepth);

// Compacts raw JSON text as Go's json.Compact: the text must be valid;
// only the white space between tokens goes, numbers, escapes, key order and
// repeated keys stay as they were written.
Result<std::string> Compact(std::string_view raw);

// Go's JSON type names for error messages ("string", "number", "object"...).
std::string JsonTypeName(const Json& v);

// The error for a value of the wrong type met while reading a JSON record,
// worded alike by every reader:
//   "json: cannot read <got> into field <record>.<key> (<want>)"
// with "field <key>" when `record` is empty, and "into <record>" when `key`
// is empty (the record's own value is not an object). <got> is the value's
// JSON type ("string", "boolean", "array", "object"), a number with its
// text ("number 1.5"; a whole number that was written with a fraction or
// an exponent as "number 3.0"); `want` names what the place takes: "a string",
// "a boolean", "an integer", "an object" or "an array".
// The error carries a JsonTypeMismatch: the same text with the refused
// value's type alone ("number", never its digits), for texts about values
// that must not be quoted (opened secrets).
struct JsonTypeMismatch {
  std::string without_value;  // "json: cannot read number into field Asset.size (an integer)"
};
Error JsonTypeError(std::string_view record, std::string_view key, const Json& got, std::string_view want);
Error JsonTypeError(std::string_view record, std::string_view key, const OrderedJson& got, std::string_view want);

// Typed reads of one key outside a record; records are read through
// base/record.h, whose integers are stricter (no "3.0"). Absent or null
// leaves `out` alone, a value of another type is an error naming the key.
// GetInt also takes a whole number written as a float ("3.0"); a fraction
// or a value outside 64-bit range is an error.
Status GetString(const Json& obj, std::string_view key, std::string& out);
Status GetBool(const Json& obj, std::string_view key, bool& out);
Status GetInt(const Json& obj, std::string_view key, long long& out);

}  // namespace base
