// Manifest JSON, read and written through one field table per record.
// Reading follows Go's decoding rules: unknown keys are ignored, keys match
// exactly, JSON null leaves the default, and a value of the wrong type is
// an error that names where it was found by its path from the document's
// root ("inputs.properties.q.type"). Writing leaves empty fields out, with
// "media" and "llm" always written and property names in ascending byte
// order.
#include "base/record.h"
#include "base/text.h"
#include "manifest/manifest.h"

namespace manifest {

namespace {

using base::kOmitEmpty;

template <typename V, typename R>
void visitProperty(V& v, R& r) {
  v("type", r.Type, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
  v("x-qel-resource", r.Resource, kOmitEmpty);
  v("x-qel-where-to-get-url", r.WhereToGet, kOmitEmpty);
}

template <typename V, typename R>
void visitIO(V& v, R& r) {
  v("modality", r.Modality, kOmitEmpty);
  v("format", r.Format, kOmitEmpty);
}

template <typename V, typename R>
void visitLLM(V& v, R& r) {
  v("required", r.Required, kOmitEmpty);
  v("local_capable", r.LocalCapable, kOmitEmpty);
}

template <typename V, typename R>
void visitSchema(V& v, R& r) {
  v("type", r.Type, kOmitEmpty);
  v("properties", r.Properties, kOmitEmpty);
  v("required", r.Required, kOmitEmpty);
  v("media", r.Media);
  v("llm", r.LLM);
  v("x-qel-memory", r.Memory, kOmitEmpty);
}

template <typename V, typename R>
void visitManifest(V& v, R& r) {
  v("inputs", r.Inputs);
  v("outputs", r.Outputs);
}

}  // namespace

BASE_JSON_RECORD_NAMED(Property, "Property", base::FieldNames::kPath, visitProperty)
BASE_JSON_RECORD_NAMED(IO, "IO", base::FieldNames::kPath, visitIO)
BASE_JSON_RECORD_NAMED(LLM, "LLM", base::FieldNames::kPath, visitLLM)
BASE_JSON_RECORD_NAMED(Schema, "Schema", base::FieldNames::kPath, visitSchema)
BASE_JSON_RECORD_NAMED(Manifest, "Manifest", base::FieldNames::kPath, visitManifest)

base::Result<Manifest> Decode(std::string_view data) {
  std::string_view text = base::TrimSpaceView(data);
  if (text.empty() || text == "{}" || text == "null") return Manifest{};

  auto root = base::ParseOrdered(text);
  if (!root) return base::Fail(base::Wrap(root.error(), "manifest decode"));

  Manifest m;
  if (auto st = decodeJSON(*root, m); !st) return base::Fail(base::Wrap(st.error(), "manifest decode"));
  ORVEL_TRY(m.Validate());
  return m;
}

base::OrderedJson Schema::ToJson() const { return manifest::ToJson(*this); }

std::string Schema::Encode() const { return base::Marshal(ToJson()); }

base::OrderedJson Manifest::ToJson() const { return manifest::ToJson(*this); }

std::string Manifest::Encode() const { return base::Marshal(ToJson()); }

}  // namespace manifest
