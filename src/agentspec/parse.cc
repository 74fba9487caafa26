// Strict decoding of agent.yaml into a Spec.

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "agentspec/agentspec.h"
#include "agentspec/internal.h"
#include "agentspec/yamltree.h"
#include "base/record.h"
#include "base/text.h"

namespace agentspec {

namespace {

// The full names of YAML's standard tags. A document writes them in short form, so `!!str` arrives
// here as the first of these.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";

using Kind = YamlNode::Kind;

// Compares exactly, case included: a list with "true", "True" and "TRUE" does not match "tRUE".
bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A plain scalar, or one tagged with a type that is resolved from its text.
bool resolvable(const YamlNode& n) { return n.tag.empty() ? n.plain : n.tag != kTagStr && n.tag != "!"; }

// An explicit null tag makes a scalar null whatever its text. Without a tag only plain text
// counts, so `name: "null"` stays a text, while `runtime:` with nothing after it is null.
bool isNull(const YamlNode& n) {
  if (n.kind != Kind::Scalar) return false;
  if (n.tag == kTagNull) return true;
  return n.tag.empty() && n.plain && oneOf(n.value, {"", "~", "null", "Null", "NULL"});
}

// Supplies the "not ..." half of an error. Saying "the quoted text" matters for input such as
// `memory: "true"`, where the value looks right and the quotes are the reason it is refused.
std::string describe(const YamlNode& n) {
  switch (n.kind) {
    case Kind::Mapping:
      return "a mapping";
    case Kind::Sequence:
      return "a list";
    case Kind::Scalar:
      break;
  }
  if (resolvable(n)) return base::Quote(n.value);
  return "the quoted text " + base::Quote(n.value);
}

base::Error kindError(const YamlNode& n, std::string_view path, std::string_view want) {
  return base::Errorf("line {}: {} must be {}, not {}", n.line, path, want, describe(n));
}

// Accepts a missing tag, the bare "!" and the standard tags that fit the node's kind. It does not
// compare the tag with the field: `name: !!int x` passes here and decodeString takes "x". The
// decoders call this before isNull, so an unsupported tag is reported even on an empty value.
base::Status checkTag(const YamlNode& n, std::string_view path) {
  if (n.tag.empty() || n.tag == "!") return {};
  bool ok = false;
  switch (n.kind) {
    case Kind::Scalar:
      ok = oneOf(n.tag, {kTagStr, kTagNull, kTagBool, kTagInt, kTagFloat});
      break;
    case Kind::Mapping:
      ok = n.tag == kTagMap;
      break;
    case Kind::Sequence:
      ok = n.tag == kTagSeq;
      break;
  }
  if (ok) return {};
  return base::Fail(base::Errorf("line {}: {} has the unsupported tag {}", n.line, path, base::Quote(n.tag)));
}

// Keys of the root have no prefix, so the result is "name" there and "llm.required" one level
// down.
std::string child(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// A null leaves `out` as it was, so the field keeps its default. The other decoders follow the
// same rule.
base::Status decodeString(const YamlNode& n, std::string_view path, std::string& out) {
  if (auto st = checkTag(n, path); !st) return st;
  if (isNull(n)) return {};
  if (n.kind != Kind::Scalar) return base::Fail(kindError(n, path, "a text"));
  // Any scalar is taken as written: "version: 1.10" stays "1.10".
  out = n.value;
  return {};
}

// Takes yes/no and on/off besides true/false, each in three spellings. Numbers such as 1 and
// quoted words are refused, and `out` changes only on success.
base::Status decodeBool(const YamlNode& n, std::string_view path, bool& out) {
  if (auto st = checkTag(n, path); !st) return st;
  if (isNull(n)) return {};
  if (n.kind == Kind::Scalar && resolvable(n)) {
    if (oneOf(n.value, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
      out = true;
      return {};
    }
    if (oneOf(n.value, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
      out = false;
      return {};
    }
  }
  return base::Fail(kindError(n, path, "true or false"));
}

// Reads an optional sign, an optional radix prefix and then digits that must fill the rest of the
// text. The size is read as unsigned and the sign applied afterwards; `out` is written only on
// success. A second sign, as in "--3", fails because from_chars takes no minus for an unsigned
// type.
bool parseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int radix = 10;
  // At least one character must follow the prefix: a bare "0x" stays decimal and fails at the x. A
  // leading zero alone does not mean octal, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, radix);
  // The end check refuses text that is a number only at its start: "1.5" stops at the point. The
  // error code covers missing digits and values beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    // The negative range reaches one further than the positive one, to 9223372036854775808. For
    // that value 0 - v wraps to the same bits, which read as INT64_MIN; negating a signed value
    // could overflow.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

// The quoted '5' is refused by resolvable before parseInt sees it.
base::Status decodeInt(const YamlNode& n, std::string_view path, int64_t& out) {
  if (auto st = checkTag(n, path); !st) return st;
  if (isNull(n)) return {};
  if (n.kind == Kind::Scalar && resolvable(n) && parseInt(n.value, out)) return {};
  return base::Fail(kindError(n, path, "a whole number"));
}

using FieldFn = std::function<base::Status(const YamlNode& value, const std::string& path)>;
using Fields = std::vector<std::pair<std::string_view, FieldFn>>;

// Decodes a mapping whose keys must all be among `fields`, each at most
// once.
base::Status decodeRecord(const YamlNode& n, std::string_view path, std::string_view what, const Fields& fields) {
  // An empty path marks the root, which messages call "the document".
  if (auto st = checkTag(n, path.empty() ? "the document" : path); !st) return st;
  if (isNull(n)) return {};
  if (n.kind != Kind::Mapping) return base::Fail(kindError(n, path.empty() ? "the document" : path, what));
  std::string where = path.empty() ? "" : fmt::format(" in {}", path);
  // Maps each key to the line of its first use. The duplicate check comes before the value is
  // decoded, so `name:` followed by `name: a` is refused although the first one is null.
  std::map<std::string_view, int> seen;
  for (const auto& e : n.entries) {
    auto [it, fresh] = seen.emplace(e.key, e.line);
    if (!fresh)
      return base::Fail(base::Errorf("line {}: key {} is given twice{} (first at line {})", e.line, base::Quote(e.key),
                                     where, it->second));
    // The order of `fields` is also the order of the known keys in the error message.
    auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == e.key; });
    if (f == fields.end()) {
      std::vector<std::string> known;
      for (const auto& p : fields) known.emplace_back(p.first);
      return base::Fail(base::Errorf("line {}: unknown key {}{} (known keys: {})", e.line, base::Quote(e.key), where,
                                     base::Join(known, ", ")));
    }
    // Stops at the first error, after earlier fields may already have been written. The callers
    // drop the half-filled record when this fails.
    if (auto st = f->second(*e.value, child(path, e.key)); !st) return st;
  }
  return {};
}

// Collects into a local vector and moves it to `out` at the end, so a bad item leaves `out`
// unchanged. A null item is accepted by the item decoders and becomes an element with default
// values, so it still counts towards the length.
template <typename T>
base::Status decodeList(const YamlNode& n, std::string_view path, std::vector<T>& out,
                        const std::function<base::Status(const YamlNode&, const std::string&, T&)>& item) {
  if (auto st = checkTag(n, path); !st) return st;
  if (isNull(n)) return {};
  if (n.kind != Kind::Sequence) return base::Fail(kindError(n, path, "a list"));
  std::vector<T> items;
  // The index becomes part of the path, so the second input is reported as "inputs[1]".
  for (size_t i = 0; i < n.items.size(); i++) {
    T v{};
    if (auto st = item(*n.items[i], fmt::format("{}[{}]", path, i), v); !st) return st;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

// The function keeps a reference to its target, so the target must outlive it. Here each table is
// used within the call that builds it.
FieldFn str(std::string& out) {
  return [&out](const YamlNode& n, const std::string& p) { return decodeString(n, p, out); };
}
FieldFn boolean(bool& out) {
  return [&out](const YamlNode& n, const std::string& p) { return decodeBool(n, p, out); };
}
FieldFn integer(int64_t& out) {
  return [&out](const YamlNode& n, const std::string& p) { return decodeInt(n, p, out); };
}

// The table is built anew for each item because its functions are bound to that item's fields.
base::Status decodeInput(const YamlNode& n, const std::string& path, InputSpec& in) {
  return decodeRecord(n, path, "a mapping",
                      {{"name", str(in.Name)},
                       {"type", str(in.Type)},
                       {"description", str(in.Description)},
                       {"where_to_get", str(in.WhereToGet)},
                       {"required", boolean(in.Required)}});
}

base::Status decodeMCP(const YamlNode& n, const std::string& path, MCPSpec& m) {
  return decodeRecord(n, path, "a mapping", {{"name", str(m.Name)}, {"description", str(m.Description)}});
}

// A key missing from this table is refused as unknown, so a new Spec field is readable only once
// it is listed here.
base::Status decodeSpec(const YamlNode& root, Spec& s) {
  Fields fields = {
      {"name", str(s.Name)},
      {"description", str(s.Description)},
      {"version", str(s.Version)},
      {"entry", str(s.Entry)},
      {"runtime", str(s.Runtime)},
      {"adapter", str(s.Adapter)},
      {"adapter_target", str(s.AdapterTarget)},
      {"memory", boolean(s.Memory)},
      {"inputs",
       [&s](const YamlNode& n, const std::string& p) { return decodeList<InputSpec>(n, p, s.Inputs, decodeInput); }},
      {"mcp", [&s](const YamlNode& n, const std::string& p) { return decodeList<MCPSpec>(n, p, s.MCP, decodeMCP); }},
      {"pricing",
       [&s](const YamlNode& n, const std::string& p) {
         // Nested records are filled in place: a key left out of `pricing` keeps its default.
         return decodeRecord(n, p, "a mapping",
                             {{"model", str(s.Pricing.Model)}, {"price_cents", integer(s.Pricing.PriceCents)}});
       }},
      {"category", str(s.Category)},
      {"io",
       [&s](const YamlNode& n, const std::string& p) {
         return decodeRecord(n, p, "a mapping",
                             {{"input", str(s.IO.Input)},
                              {"output", str(s.IO.Output)},
                              {"input_format", str(s.IO.InputFormat)},
                              {"output_format", str(s.IO.OutputFormat)}});
       }},
      {"llm",
       [&s](const YamlNode& n, const std::string& p) {
         return decodeRecord(n, p, "a mapping",
                             {{"required", boolean(s.LLM.Required)}, {"local_capable", boolean(s.LLM.LocalCapable)}});
       }},
  };
  return decodeRecord(root, "", "a mapping of agent.yaml keys", fields);
}

// Wraps rather than rebuilds the error, so a cause such as ErrTooLarge can still be recognised
// under the "agent.yaml: " prefix.
base::Error yamlError(const base::Error& inner) { return base::Wrap(inner, "agent.yaml"); }

}  // namespace

// Trims short values and lower-cases those that are keywords. Name loses its blanks but keeps its
// case, so "Demo" is not quietly turned into "demo". Description, Version and the texts inside
// Inputs and MCP stay as written.
void normalize(Spec& s) {
  s.Name = base::TrimSpace(s.Name);
  s.Entry = base::TrimSpace(s.Entry);
  s.Runtime = base::TrimSpace(s.Runtime);
  s.Adapter = base::ToLower(base::TrimSpace(s.Adapter));
  s.AdapterTarget = base::TrimSpace(s.AdapterTarget);
  s.Category = base::TrimSpace(s.Category);
  s.Pricing.Model = base::ToLower(base::TrimSpace(s.Pricing.Model));
  // This must follow the trimming, so that a model of blanks also becomes "free".
  if (s.Pricing.Model.empty()) s.Pricing.Model = "free";
  s.IO.Input = base::ToLower(base::TrimSpace(s.IO.Input));
  s.IO.Output = base::ToLower(base::TrimSpace(s.IO.Output));
  s.IO.InputFormat = base::ToLower(base::TrimSpace(s.IO.InputFormat));
  s.IO.OutputFormat = base::ToLower(base::TrimSpace(s.IO.OutputFormat));
}

// Caps the size, reads the YAML tree, decodes it and normalises the result. It checks shape and
// types but not the values themselves: "name: Demo" is returned as it stands.
base::Result<Spec> Parse(std::string_view data) {
  // The size is capped before parsing: deeply nested input is slow to read.
  if (static_cast<int64_t>(data.size()) > MaxSpecBytes)
    return base::Fail(yamlError(
        base::Wrapf(base::ErrTooLarge, "the file is {} bytes, over the limit of {}", data.size(), MaxSpecBytes)));
  auto root = ReadYamlDocument(data);
  if (!root) return base::Fail(yamlError(root.error()));
  Spec s;
  if (*root) {
    if (auto st = decodeSpec(**root, s); !st) return base::Fail(yamlError(st.error()));
  }
  normalize(s);
  return s;
}

namespace {

// These strings are the JSON keys and their order is the output order. They are capitalised here,
// unlike those of PricingSpec, so changing either changes the JSON that readers see.
template <typename V, typename R>
void visitMCPSpec(V& v, R& r) {
  v("Name", r.Name);
  v("Description", r.Description);
}

template <typename V, typename R>
void visitPricingSpec(V& v, R& r) {
  v("model", r.Model);
  v("price_cents", r.PriceCents);
}

}  // namespace

BASE_JSON_RECORD(MCPSpec, visitMCPSpec)
BASE_JSON_RECORD(PricingSpec, visitPricingSpec)

base::OrderedJson MCPSpec::ToJson() const { return agentspec::ToJson(*this); }

// The qualifier is needed: inside the class a bare ToJson would find this member, which takes no
// argument, and not the function of the namespace.
base::OrderedJson PricingSpec::ToJson() const { return agentspec::ToJson(*this); }

}  // namespace agentspec
