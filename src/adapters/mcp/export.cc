/*
 * Decodes JSON-RPC requests, builds and writes the replies, and turns agent ids, input schemas and
 * call arguments into what a tool needs. DecodeRequest parses the body to check it and read the
 * text fields, then scans the same bytes again to cut out the id and params as written. The id
 * travels as raw text through NewResult or NewError into MarshalResponse, which splices it in
 * unparsed, so callers must hand over valid JSON text. Params stay raw until DecodeParams reads
 * them into a ToolCallParams.
 */
#include "adapters/mcp/export.h"

#include <map>
#include <set>

#include "base/record.h"
#include "base/text.h"

namespace adapters::mcp {

namespace {

// In these visitors the order of the calls is the order of the keys in the written text, and a
// member marked kOmitEmpty is left out when it is empty.
template <typename V, typename R>
void visitServerInfo(V& v, R& r) {
  v("name", r.Name);
  v("version", r.Version);
}

template <typename V, typename R>
void visitInitializeResult(V& v, R& r) {
  v("protocolVersion", r.ProtocolVersion);
  v("capabilities", base::AnyObject(r.Capabilities));
  v("serverInfo", r.ServerInfo);
}

template <typename V, typename R>
void visitExportedTool(V& v, R& r) {
  v("name", r.Name);
  v("description", r.Description, base::kOmitEmpty);
  // InputSchema already holds JSON text, so it goes in as a nested value; written as a plain
  // string it would reach the client quoted and escaped.
  v("inputSchema", base::RawJson(r.InputSchema));
  v("annotations", base::AnyObject(r.Annotations), base::kOmitEmpty);
}

template <typename V, typename R>
void visitToolsListResult(V& v, R& r) {
  v("tools", r.Tools);
}

template <typename V, typename R>
void visitToolCallParams(V& v, R& r) {
  v("name", r.Name);
  v("arguments", base::AnyObject(r.Arguments), base::kOmitEmpty);
}

template <typename V, typename R>
void visitToolContent(V& v, R& r) {
  v("type", r.Type);
  v("text", r.Text);
}

template <typename V, typename R>
void visitToolCallResult(V& v, R& r) {
  v("content", r.Content);
  v("isError", r.IsError, base::kOmitEmpty);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at text[i]: past the closing quote
// of a string, past the closing bracket of an object or array, at the first
// delimiter after a number or literal. The text is known to be valid JSON.
size_t valueEnd(std::string_view text, size_t i) {
  auto stringEnd = [&](size_t j) {
    for (j++; j < text.size(); j++) {
      if (text[j] == '\\') {
        j++;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  };
  if (i >= text.size()) return i;
  if (text[i] == '"') return stringEnd(i);
  if (text[i] == '{' || text[i] == '[') {
    // One counter serves both bracket kinds, since valid JSON nests them properly. Strings are
    // jumped over whole, so brackets inside them do not count: for {"a":"}"} the depth returns to
    // 0 at index 8 and the result is 9.
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = stringEnd(i);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      i++;
    }
    return text.size();
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') i++;
  return i;
}

// The raw text of each member of the object at the start of `text` (after
// white space and a byte order mark), by key as decoded; a repeated key
// keeps its last value, as the decoder does. `text` holds valid JSON up to
// the object's end.
std::map<std::string, std::string_view> rawMembers(std::string_view text) {
  // The views point into `text`, so the map must not be used after those bytes are gone.
  std::map<std::string, std::string_view> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) i++;
  };
  skipSpace();
  if (text.substr(i).starts_with("\xEF\xBB\xBF")) i += 3;
  skipSpace();
  if (i >= text.size() || text[i] != '{') return out;
  i++;
  for (;;) {
    skipSpace();
    if (i >= text.size() || text[i] != '"') return out;  // "}" of the object, or nothing more
    size_t keyEnd = valueEnd(text, i);
    auto key = base::Parse(text.substr(i, keyEnd - i));
    i = keyEnd;
    skipSpace();
    if (i >= text.size() || text[i] != ':') return out;
    i++;
    skipSpace();
    size_t end = valueEnd(text, i);
    if (key && key->is_string()) out[key->get<std::string>()] = text.substr(i, end - i);
    i = end;
    skipSpace();
    if (i >= text.size() || text[i] != ',') return out;
    i++;
  }
}

}  // namespace

BASE_JSON_RECORD(ServerInfo, visitServerInfo)
BASE_JSON_RECORD(InitializeResult, visitInitializeResult)
BASE_JSON_RECORD(ExportedTool, visitExportedTool)
BASE_JSON_RECORD(ToolsListResult, visitToolsListResult)
BASE_JSON_RECORD(ToolCallParams, visitToolCallParams)
BASE_JSON_RECORD(ToolContent, visitToolContent)
BASE_JSON_RECORD(ToolCallResult, visitToolCallResult)

bool Request::IsNotification() const { return ID.empty() || ID == "null"; }

base::Result<Request> DecodeRequest(std::string_view body) {
  // Must come before rawMembers, which relies on valid JSON. The parsed document cannot supply the
  // id itself, since a number such as 1.0 or one of thirty digits may not come back from it as
  // written.
  auto doc = base::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::JsonTypeError("Request", "", *doc, "an object"));
  Request req;
  if (auto st = base::GetString(*doc, "jsonrpc", req.JSONRPC); !st) return base::Fail(st.error());
  if (auto st = base::GetString(*doc, "method", req.Method); !st) return base::Fail(st.error());
  auto members = rawMembers(body);
  // A missing member leaves its field as "", while a literal null is stored as the text null;
  // MarshalResponse relies on the difference to omit the id or write it back.
  for (auto [key, field] : {std::pair{"id", &req.ID}, std::pair{"params", &req.Params}}) {
    auto it = members.find(key);
    if (it == members.end()) continue;
    // White space inside the value goes; its tokens stay as written.
    auto compact = base::Compact(it->second);
    if (!compact) return base::Fail(compact.error());
    *field = std::move(*compact);
  }
  return req;
}

Response NewResult(std::string_view id, base::OrderedJson result) {
  Response r;
  r.ID = std::string(id);
  r.Result = std::move(result);
  return r;
}

Response NewError(std::string_view id, int64_t code, std::string_view message) {
  Response r;
  r.ID = std::string(id);
  r.Error = RPCError{code, std::string(message), std::nullopt};
  return r;
}

std::string MarshalResponse(const Response& r) {
  std::string out = "{\"jsonrpc\":" + base::Marshal(base::Json(r.JSONRPC));
  if (!r.ID.empty()) out += ",\"id\":" + r.ID;
  // Tests whether a result is set, not whether it is empty: an empty object is still written as
  // {}.
  if (r.Result) out += ",\"result\":" + base::Marshal(*r.Result);
  if (r.Error) {
    base::OrderedJson e = base::OrderedJson::object();
    e["code"] = r.Error->Code;
    e["message"] = r.Error->Message;
    if (r.Error->Data) e["data"] = base::OrderedJson(*r.Error->Data);
    out += ",\"error\":" + base::Marshal(e);
  }
  out += "}";
  return out;
}

InitializeResult NewInitializeResult() {
  InitializeResult r;
  r.ProtocolVersion = std::string(kExportProtocolVersion);
  r.Capabilities = base::Json{{"tools", {{"listChanged", false}}}};
  r.ServerInfo = {"orvel-store (local)", "1.0.0"};
  return r;
}

ToolCallResult TextResult(std::string_view text) {
  ToolCallResult r;
  r.Content.push_back({"text", std::string(text)});
  return r;
}

ToolCallResult ErrorResult(std::string_view text) {
  // A failure reported this way is an ordinary result with a flag, apart from the Error member of
  // Response.
  ToolCallResult r = TextResult(text);
  r.IsError = true;
  return r;
}

base::Status DecodeParams(std::string_view raw, ToolCallParams& out) {
  if (raw.empty() || raw == "null") return base::Fail(base::Error::New("params are required"));
  auto doc = base::ParseOrdered(raw);
  if (!doc) return base::Fail(doc.error());
  return decodeJSON(*doc, out);
}

std::string SanitizeToolName(std::string_view agentID) {
  std::string trimmed = base::TrimSpace(agentID);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 1;
    // Sets `size` to the bytes consumed, so é advances by two bytes and yields one underscore. A
    // kept rune is ASCII, so the cast to char loses nothing.
    char32_t r = base::DecodeRune(trimmed, i, size);
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += size;
  }
  // Trimming follows the replacement, so replaced characters at the ends go too: *** becomes ___
  // and then agent.
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "agent";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // Cut last, so that trimmed underscores use up none of the 64 bytes; the name is pure ASCII by
  // now and no character can be split.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::vector<std::string> UniqueToolNames(const std::vector<std::string>& agentIDs) {
  std::vector<std::string> names;
  names.reserve(agentIDs.size());
  for (const auto& id : agentIDs) names.push_back(SanitizeToolName(id));
  // Every plain name stays reserved for the first id that has it, so that
  // a numbered name never takes another agent's own.
  std::set<std::string> taken(names.begin(), names.end());
  // `claimed` holds the names already given out, `taken` those plus the plain names still to come.
  // With ids a.b, a_b and a_b_2, the second finds a_b claimed, skips a_b_2 because it is taken,
  // and gets a_b_3; the third keeps a_b_2.
  std::set<std::string> claimed;
  for (auto& name : names) {
    if (claimed.insert(name).second) continue;
    for (int n = 2;; n++) {
      std::string suffix = fmt::format("_{}", n);
      // Makes room for the suffix: a 64-byte name keeps its first 62 bytes before _2, and 61
      // before _10.
      std::string candidate = name.substr(0, 64 - suffix.size()) + suffix;
      if (!taken.contains(candidate)) {
        taken.insert(candidate);
        claimed.insert(candidate);
        name = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

std::string ToolSchemaFromManifest(std::string_view inputsSchema) {
  if (inputsSchema.empty()) return std::string(DefaultToolSchema);
  auto doc = base::Parse(inputsSchema);
  if (!doc || !doc->is_object()) return std::string(DefaultToolSchema);
  auto props = doc->find("properties");
  if (props == doc->end() || !props->is_object() || props->empty()) return std::string(DefaultToolSchema);
  base::Json kept = base::Json::object();
  std::set<std::string> hidden;
  for (const auto& [name, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto resource = prop.find("x-qel-resource");
    // An empty or non-string kind does not hide the property; its marker is still dropped below
    // with the other x-qel- members.
    if (resource != prop.end() && resource->is_string() && !resource->get_ref<const std::string&>().empty()) {
      hidden.insert(name);
      continue;
    }
    base::Json copy = base::Json::object();
    for (const auto& [key, value] : prop.items()) {
      if (!key.starts_with("x-qel-")) copy[key] = value;
    }
    if (!copy.contains("type")) copy["type"] = "string";
    kept[name] = std::move(copy);
  }
  if (kept.empty()) return std::string(DefaultToolSchema);
  base::Json schema = {{"type", "object"}, {"properties", std::move(kept)}};
  auto required = doc->find("required");
  if (required != doc->end() && required->is_array()) {
    base::Json names = base::Json::array();
    for (const auto& r : *required) {
      if (!r.is_string()) continue;
      const auto& name = r.get_ref<const std::string&>();
      // Hidden names must go from this list too, or the schema would demand an argument it does
      // not describe.
      if (!name.empty() && !hidden.contains(name)) names.push_back(name);
    }
    if (!names.empty()) schema["required"] = std::move(names);
  }
  return base::Marshal(schema);
}

base::Json ToolArgumentsToRunInput(const std::optional<base::Json>& arguments) {
  base::Json in = base::Json::object();
  if (arguments && arguments->is_object()) in = *arguments;
  // A null message counts as present, so no other argument is searched:
  // {"message":null,"q":"other"} ends with an empty message, not with other.
  if (!in.contains("message")) {
    // The arguments' names in byte order: the first non-blank text wins.
    std::optional<std::string> first;
    for (const auto& [name, value] : in.items()) {
      if (value.is_string() && !base::IsBlank(value.get_ref<const std::string&>())) {
        first = value.get<std::string>();
        break;
      }
    }
    if (first) in["message"] = std::move(*first);
  }
  auto msg = in.find("message");
  if (msg == in.end() || msg->is_null()) in["message"] = "";
  return in;
}

}  // namespace adapters::mcp
