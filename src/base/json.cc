#include "base/json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace base {

namespace {

std::string htmlEscape(std::string s) {
  // <, > and & never appear outside string literals in JSON output, and
  // U+2028/U+2029 only inside strings, so a plain scan is exact.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <typename J>
Result<J> parseImpl(std::string_view text) {
  // Go's decoder takes invalid UTF-8 inside strings as U+FFFD.
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto k = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && k != std::string::npos)
      msg = msg.substr(k + 2);
    return Fail(Error::New(msg));
  }
}

}  // namespace

std::string Marshal(const Json& v, int indent) {
  return htmlEscape(v.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string Marshal(const OrderedJson& v, int indent) {
  return htmlEscape(v.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string MarshalNoEscape(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> Parse(std::string_view text) { return parseImpl<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return parseImpl<OrderedJson>(text); }

Result<std::string> Compact(std::string_view raw) {
  auto j = ParseOrdered(raw);
  if (!j) return Fail(j.error());
  return j->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

namespace {
Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v), key, want);
}
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Status GetString(const Json& obj, std::string_view key, std::string& out) {
  auto v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status GetBool(const Json& obj, std::string_view key, bool& out) {
  auto v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status GetInt(const Json& obj, std::string_view key, long long& out) {
  auto v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer() || v->is_number_unsigned()) {
    out = v->get<long long>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) {
      out = static_cast<long long>(d);
      return {};
    }
    return Fail(Errorf("json: cannot unmarshal number {} into field {} of type int", v->dump(), key));
  }
  return Fail(typeError(*v, key, "int"));
}

}  // namespace base
