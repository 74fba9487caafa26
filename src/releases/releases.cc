#include "releases/releases.h"

#include <limits>

#include "base/json.h"

namespace releases {

namespace {

using base::Json;

// The value of `key` when present and not null.
const Json* field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status readString(const Json& obj, std::string_view record, std::string_view key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(base::JsonTypeError(record, key, *v, "a string"));
  out = v->get<std::string>();
  return {};
}

base::Status readInt64(const Json& obj, std::string_view record, std::string_view key, int64_t& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return base::Fail(base::JsonTypeError(record, key, *v, "an integer"));
}

// Reads the list under `key` element by element; a null element stays a
// zero record.
template <typename T, typename F>
base::Status readList(const Json& obj, std::string_view record, std::string_view key, std::vector<T>& out,
                      F readOne) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(base::JsonTypeError(record, key, *v, "an array"));
  out.clear();
  for (const Json& item : *v) {
    T one;
    if (!item.is_null()) {
      if (!item.is_object())
        return base::Fail(base::JsonTypeError(record, fmt::format("{}[{}]", key, out.size()), item, "an object"));
      if (auto s = readOne(item, one); !s) return s;
    }
    out.push_back(std::move(one));
  }
  return {};
}

base::Status readAsset(const Json& obj, Asset& a) {
  if (auto s = readString(obj, "Asset", "os", a.OS); !s) return s;
  if (auto s = readString(obj, "Asset", "arch", a.Arch); !s) return s;
  if (auto s = readString(obj, "Asset", "file", a.File); !s) return s;
  if (auto s = readString(obj, "Asset", "path", a.Path); !s) return s;
  if (auto s = readString(obj, "Asset", "sha256", a.SHA256); !s) return s;
  return readInt64(obj, "Asset", "size", a.Size);
}

base::Status readRelease(const Json& obj, Release& r) {
  if (auto s = readString(obj, "Release", "version", r.Version); !s) return s;
  if (auto s = readString(obj, "Release", "channel", r.Channel); !s) return s;
  if (auto s = readString(obj, "Release", "published_at", r.PublishedAt); !s) return s;
  return readList(obj, "Release", "assets", r.Assets, readAsset);
}

}  // namespace

std::optional<Release> Manifest::FindRelease(std::string_view version) const {
  for (const Release& r : Releases) {
    if (r.Version == version) return r;
  }
  return std::nullopt;
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Manifest m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) {
    return base::Fail(base::JsonTypeError("Manifest", "", *doc, "an object"));
  }
  if (auto s = readInt64(*doc, "Manifest", "schema", m.Schema); !s) return base::Fail(s.error());
  if (auto s = readString(*doc, "Manifest", "generated_at", m.GeneratedAt); !s) return base::Fail(s.error());
  if (auto s = readList(*doc, "Manifest", "releases", m.Releases, readRelease); !s)
    return base::Fail(s.error());
  if (auto s = readString(*doc, "Manifest", "base_url", m.BaseURL); !s) return base::Fail(s.error());
  return m;
}

}  // namespace releases
