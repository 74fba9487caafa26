/*
 * Turns manifest text into a Manifest in two steps, text to JSON document and document to record,
 * and finds a release in it by version. Each visit template pairs a record's JSON keys with its
 * fields for the decoder.
 */
#include "releases/releases.h"

#include "base/record.h"

namespace releases {

namespace {

template <typename V, typename R>
void visitAsset(V& v, R& r) {
  v("os", r.OS);
  v("arch", r.Arch);
  v("file", r.File);
  v("path", r.Path);
  v("sha256", r.SHA256);
  v("size", r.Size);
}

template <typename V, typename R>
void visitRelease(V& v, R& r) {
  v("version", r.Version);
  v("channel", r.Channel);
  v("published_at", r.PublishedAt);
  v("assets", r.Assets);
}

template <typename V, typename R>
void visitManifest(V& v, R& r) {
  v("schema", r.Schema);
  v("generated_at", r.GeneratedAt);
  v("releases", r.Releases);
  v("base_url", r.BaseURL);
}

}  // namespace

BASE_JSON_RECORD(Asset, visitAsset)
BASE_JSON_RECORD(Release, visitRelease)
BASE_JSON_RECORD(Manifest, visitManifest)

std::optional<Release> Manifest::FindRelease(std::string_view version) const {
  for (const Release& r : Releases) {
    // Compares bytes, so "1.2.3" does not find "v1.2.3"; the caller gets a copy that outlives the
    // manifest.
    if (r.Version == version) return r;
  }
  return std::nullopt;
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto doc = base::ParseOrdered(text);
  if (!doc) return base::Fail(doc.error());
  Manifest m;
  if (auto s = decodeJSON(*doc, m); !s) return base::Fail(s.error());
  return m;
}

}  // namespace releases
