#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/text_cut.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a JSON string as Go's encoding/json does: \" \\ \b \f \n \r \t,
// other control bytes as \u00XX, each byte that is not valid UTF-8 as
// \ufffd, U+2028 and U+2029 always escaped, and with `html` also <, > and &.
void writeString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'))) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Go's float64 encoding: the shortest text that reads back the same, in
// fixed notation unless the magnitude is below 1e-6 or at least 1e21, and
// exponents without a leading zero ("1e-7"). NaN and infinities, which Go
// refuses to encode, become null.
void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = t.size();
  if (exp && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out.append(t.substr(0, n - 2));
    out.push_back(t[n - 1]);
    return;
  }
  out.append(t);
}

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <typename J>
void writeScalar(std::string& out, const J& v, bool html) {
  switch (v.type()) {
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<int64_t>());
      return;
    case J::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<uint64_t>());
      return;
    case J::value_t::number_float:
      writeFloat(out, v.template get<double>());
      return;
    case J::value_t::string:
      writeString(out, v.template get_ref<const typename J::string_t&>(), html);
      return;
    case J::value_t::binary: {
      // Go writes a byte slice as a Base64 string.
      const auto& bin = v.get_binary();
      writeString(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())), html);
      return;
    }
    default:  // null, discarded
      out += "null";
      return;
  }
}

// Walks the value with an explicit stack, so that deep nesting cannot
// exhaust the thread's stack. With `write`, the text is handed on in pieces
// of about kChunk bytes as it is made and `out` only ever holds the piece
// being filled; without, `out` receives the whole text.
constexpr size_t kChunk = 64 * 1024;

template <typename J>
Status marshalInto(const J& root, int indent, bool html, std::string& out, const JsonWriteFunc* write) {
  struct Frame {
    const J* node;
    typename J::const_iterator next;
  };
  std::vector<Frame> stack;
  auto open = [&](const J& v) {
    if (!v.is_array() && !v.is_object()) {
      writeScalar(out, v, html);
    } else if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
    } else {
      out.push_back(v.is_array() ? '[' : '{');
      stack.push_back(Frame{&v, v.cbegin()});
    }
  };
  auto flush = [&]() -> Status {
    if (out.empty()) return {};
    Status st = (*write)(out);
    out.clear();
    return st;
  };
  open(root);
  while (!stack.empty()) {
    if (write && out.size() >= kChunk) {
      if (auto st = flush(); !st) return st;
    }
    const J* node = stack.back().node;
    auto it = stack.back().next;
    int depth = static_cast<int>(stack.size());
    if (it == node->cend()) {
      newline(out, indent, depth - 1);
      out.push_back(node->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (it != node->cbegin()) out.push_back(',');
    newline(out, indent, depth);
    ++stack.back().next;
    if (node->is_object()) {
      writeString(out, it.key(), html);
      out += indent >= 0 ? ": " : ":";
    }
    open(*it);  // may grow the stack
  }
  if (write) return flush();
  return {};
}

template <typename J>
std::string marshal(const J& root, int indent, bool html) {
  std::string out;
  (void)marshalInto(root, indent, html, out, nullptr);  // nothing to fail without a writer
  return out;
}

template <typename J>
Status marshalTo(const J& root, int indent, bool html, const JsonWriteFunc& write) {
  std::string piece;
  piece.reserve(kChunk);
  return marshalInto(root, indent, html, piece, &write);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isSurrogate(int u) { return u >= 0xD800 && u <= 0xDFFF; }
bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Brings text into the form the JSON library reads as Go's decoder would:
// invalid UTF-8 becomes U+FFFD, an escaped surrogate that is not part of a
// pair becomes \ufffd (the library refuses both), and nesting deeper than
// `max_depth` is refused before the library's recursion can overflow (its
// copy and comparison recurse).
Result<std::string_view> prepare(std::string_view text, std::string& storage, int max_depth = kMaxJsonDepth) {
  if (!ValidUTF8(text)) {
    storage = ToValidUTF8(text);
    text = storage;
  }
  int depth = 0;
  bool in_string = false;
  bool lone_surrogate = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        int u = escapeAt(text, i);
        if (u >= 0 && isSurrogate(u)) {
          if (isHighSurrogate(u) && isLowSurrogate(escapeAt(text, i + 6))) {
            i += 11;
            continue;
          }
          lone_surrogate = true;
        }
        i++;  // skip the escaped character
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Fail(Errorf("exceeded max depth of {} at byte {}", max_depth, i));
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  if (!lone_surrogate) return text;
  std::string out;
  out.reserve(text.size());
  in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    int u = escapeAt(text, i);
    if (u >= 0 && isSurrogate(u)) {
      if (isHighSurrogate(u) && isLowSurrogate(escapeAt(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
      continue;
    }
    out.push_back(c);
    if (i + 1 < text.size()) out.push_back(text[++i]);
  }
  storage = std::move(out);
  return std::string_view(storage);
}

// The parser's message without its "[json.exception.parse_error.101] "
// tag, and with the text it quotes ("; last read: '...'", which can be the
// whole of a long unterminated string) cut to kQuotedFragmentBytes.
std::string parseErrorText(std::string_view what) {
  std::string msg(what);
  if (auto k = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && k != std::string::npos) msg = msg.substr(k + 2);
  static constexpr std::string_view kLastRead = "; last read: '";
  size_t start = msg.find(kLastRead);
  if (start == std::string::npos) return msg;
  start += kLastRead.size();
  // The quoted text ends at the quote before "; expected ..." or at the
  // message's last quote; the text itself may hold quotes.
  size_t end = msg.rfind("'; expected ");
  if (end == std::string::npos || end < start) end = msg.rfind('\'');
  if (end == std::string::npos || end < start) end = msg.size();
  std::string_view fragment = std::string_view(msg).substr(start, end - start);
  if (fragment.size() <= kQuotedFragmentBytes) return msg;
  return msg.substr(0, start) + CutWithEllipsis(fragment, kQuotedFragmentBytes) + msg.substr(end);
}

template <typename J>
Result<J> parseImpl(std::string_view text, int max_depth = kMaxJsonDepth) {
  std::string storage;
  auto prepared = prepare(text, storage, max_depth);
  if (!prepared) return Fail(prepared.error());
  try {
    return J::parse(prepared->begin(), prepared->end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(parseErrorText(e.what())));
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the text of the first value in `text`, leading white space
// included: through the closing bracket of an object or array, through the
// white space that ends any other value. The whole text when the value does
// not end there, so that the parser reports what is wrong with it.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) i++;
  if (i == text.size()) return text.size();
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  if (text[i] == '"') {
    for (i++; i < text.size(); i++) {
      if (text[i] == '\\') {
        i++;
      } else if (text[i] == '"') {
        i++;
        break;
      }
    }
  }
  while (i < text.size() && !isJsonSpace(text[i])) i++;
  return i;
}

}  // namespace

std::string Marshal(const Json& v, int indent) { return marshal(v, indent, true); }
std::string Marshal(const OrderedJson& v, int indent) { return marshal(v, indent, true); }
std::string MarshalNoEscape(const Json& v, int indent) { return marshal(v, indent, false); }
std::string MarshalNoEscape(const OrderedJson& v, int indent) { return marshal(v, indent, false); }

Status MarshalTo(const Json& v, int indent, const JsonWriteFunc& write) { return marshalTo(v, indent, true, write); }
Status MarshalTo(const OrderedJson& v, int indent, const JsonWriteFunc& write) {
  return marshalTo(v, indent, true, write);
}

Result<Json> Parse(std::string_view text, int max_depth) { return parseImpl<Json>(text, max_depth); }
Result<OrderedJson> ParseOrdered(std::string_view text, int max_depth) {
  return parseImpl<OrderedJson>(text, max_depth);
}
Result<Json> ParseFirst(std::string_view text, int max_depth) {
  return parseImpl<Json>(text.substr(0, firstValueEnd(text)), max_depth);
}
Result<OrderedJson> ParseFirstOrdered(std::string_view text, int max_depth) {
  return parseImpl<OrderedJson>(text.substr(0, firstValueEnd(text)), max_depth);
}

Result<std::string> Compact(std::string_view raw) {
  // Validate first, then drop the white space between tokens of the text
  // itself, so that numbers, escapes and key order stay as they were.
  std::string storage;
  auto prepared = prepare(raw, storage);
  if (!prepared) return Fail(prepared.error());
  std::string_view text = *prepared;
  try {
    OrderedJson checked = OrderedJson::parse(text.begin(), text.end(), nullptr, true, false);
    (void)checked;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(parseErrorText(e.what())));
  }
  if (HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark the parser skipped
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

namespace {

template <typename J>
Error jsonTypeError(std::string_view record, std::string_view key, const J& got, std::string_view want) {
  std::string what;
  std::string kind = "number";
  switch (got.type()) {
    case J::value_t::null:
      what = "null";
      break;
    case J::value_t::boolean:
      what = "boolean";
      break;
    case J::value_t::string:
      what = "string";
      break;
    case J::value_t::array:
      what = "array";
      break;
    case J::value_t::object:
      what = "object";
      break;
    default:
      what = "number " + Marshal(got);
      // A whole number written with a fraction or an exponent ("3.0",
      // "1e3") keeps a fraction, so that it reads as what was refused.
      if (got.is_number_float() && what.find_first_of(".e", 7) == std::string::npos) what += ".0";
      break;
  }
  std::string place;
  if (key.empty()) {
    place = record;
  } else if (record.empty()) {
    place = fmt::format("field {}", key);
  } else {
    place = fmt::format("field {}.{}", record, key);
  }
  if (!got.is_number()) kind = what;
  return Error::WithPayload(fmt::format("json: cannot read {} into {} ({})", what, place, want),
                            JsonTypeMismatch{fmt::format("json: cannot read {} into {} ({})", kind, place, want)});
}

Error typeError(const Json& v, std::string_view key, std::string_view want) { return JsonTypeError("", key, v, want); }
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Error JsonTypeError(std::string_view record, std::string_view key, const Json& got, std::string_view want) {
  return jsonTypeError(record, key, got, want);
}
Error JsonTypeError(std::string_view record, std::string_view key, const OrderedJson& got, std::string_view want) {
  return jsonTypeError(record, key, got, want);
}

Status GetString(const Json& obj, std::string_view key, std::string& out) {
  auto v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(typeError(*v, key, "a string"));
  out = v->get<std::string>();
  return {};
}

Status GetBool(const Json& obj, std::string_view key, bool& out) {
  auto v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(typeError(*v, key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Status GetInt(const Json& obj, std::string_view key, long long& out) {
  auto v = field(obj, key);
  if (!v) return {};
  auto notInt = [&] { return Fail(typeError(*v, key, "an integer")); };
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<long long>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return notInt();
    out = static_cast<long long>(u);
    return {};
  }
  if (v->is_number_float()) {
    // A whole number written with a fraction or exponent ("3.0", "1e3")
    // is taken; anything else, or a value out of range, is an error.
    double d = v->get<double>();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return notInt();
    out = static_cast<long long>(d);
    return {};
  }
  return Fail(typeError(*v, key, "an integer"));
}

}  // namespace base
