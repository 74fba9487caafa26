// Reading manifest JSON with Go's decoding rules: unknown keys are ignored,
// keys match exactly, JSON null leaves the default, and a value of the wrong
// type is an error that names where it was found.
#include "base/text.h"
#include "manifest/manifest.h"

namespace manifest {

namespace {

using base::Json;

// `path` is the dotted place of the value, empty for the document itself.
base::Error typeError(const Json& v, const std::string& path, std::string_view want) {
  return base::JsonTypeError(path.empty() ? "Manifest" : "", path, v, want);
}

// The value under `key`, or nullptr when it is absent or null.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

base::Status readString(const Json& obj, const std::string& path, const char* key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(typeError(*v, join(path, key), "a string"));
  out = v->get<std::string>();
  return {};
}

base::Status readBool(const Json& obj, const std::string& path, const char* key, bool& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Fail(typeError(*v, join(path, key), "a boolean"));
  out = v->get<bool>();
  return {};
}

// The object under `key` (nullptr when absent or null), or a type error.
base::Result<const Json*> readObject(const Json& obj, const std::string& path, const char* key) {
  const Json* v = field(obj, key);
  if (!v) return nullptr;
  if (!v->is_object()) return base::Fail(typeError(*v, join(path, key), "an object"));
  return v;
}

base::Status readIO(const Json& obj, const std::string& path, IO& out) {
  if (auto st = readString(obj, path, "modality", out.Modality); !st) return st;
  return readString(obj, path, "format", out.Format);
}

base::Status readLLM(const Json& obj, const std::string& path, LLM& out) {
  if (auto st = readBool(obj, path, "required", out.Required); !st) return st;
  return readBool(obj, path, "local_capable", out.LocalCapable);
}

base::Status readProperty(const Json& obj, const std::string& path, Property& out) {
  if (auto st = readString(obj, path, "type", out.Type); !st) return st;
  if (auto st = readString(obj, path, "description", out.Description); !st) return st;
  if (auto st = readString(obj, path, "x-qel-resource", out.Resource); !st) return st;
  return readString(obj, path, "x-qel-where-to-get-url", out.WhereToGet);
}

base::Status readSchema(const Json& obj, const std::string& path, Schema& out) {
  if (auto st = readString(obj, path, "type", out.Type); !st) return st;

  auto props = readObject(obj, path, "properties");
  if (!props) return base::Fail(props.error());
  if (*props) {
    std::string ppath = join(path, "properties");
    for (const auto& [name, value] : (*props)->items()) {
      Property p;  // a null entry is a property with nothing set
      if (!value.is_null()) {
        if (!value.is_object()) return base::Fail(typeError(value, join(ppath, name), "an object"));
        if (auto st = readProperty(value, join(ppath, name), p); !st) return st;
      }
      out.Properties[name] = std::move(p);
    }
  }

  if (const Json* req = field(obj, "required")) {
    std::string rpath = join(path, "required");
    if (!req->is_array()) return base::Fail(typeError(*req, rpath, "an array"));
    out.Required.reserve(req->size());
    for (const auto& v : *req) {
      if (v.is_null()) {
        out.Required.emplace_back();
      } else if (v.is_string()) {
        out.Required.push_back(v.get<std::string>());
      } else {
        return base::Fail(typeError(v, rpath, "a string"));
      }
    }
  }

  auto media = readObject(obj, path, "media");
  if (!media) return base::Fail(media.error());
  if (*media) {
    if (auto st = readIO(**media, join(path, "media"), out.Media); !st) return st;
  }

  auto llm = readObject(obj, path, "llm");
  if (!llm) return base::Fail(llm.error());
  if (*llm) {
    if (auto st = readLLM(**llm, join(path, "llm"), out.LLM); !st) return st;
  }

  return readBool(obj, path, "x-qel-memory", out.Memory);
}

base::Status readManifest(const Json& root, Manifest& out) {
  if (!root.is_object()) return base::Fail(typeError(root, "", "an object"));
  for (auto [key, side] : {std::pair{"inputs", &out.Inputs}, std::pair{"outputs", &out.Outputs}}) {
    auto obj = readObject(root, "", key);
    if (!obj) return base::Fail(obj.error());
    if (*obj) {
      if (auto st = readSchema(**obj, key, *side); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Result<Manifest> Decode(std::string_view data) {
  std::string_view text = base::TrimSpaceView(data);
  if (text.empty() || text == "{}" || text == "null") return Manifest{};

  auto root = base::Parse(text);
  if (!root) return base::Fail(base::Wrap(root.error(), "manifest decode"));

  Manifest m;
  if (auto st = readManifest(*root, m); !st)
    return base::Fail(base::Wrap(st.error(), "manifest decode"));
  ORVEL_TRY(m.Validate());
  return m;
}

}  // namespace manifest
