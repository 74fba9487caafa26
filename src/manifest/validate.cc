/*
 * Holds the rules of a well-formed manifest and stops at the first one broken. Validate checks the
 * inputs and then the outputs through validateSide, which takes the media first, then the flags
 * allowed only on inputs, then each property, then the required names. That order decides which
 * message a manifest with several faults gets. Values are only checked, never changed, so
 * surrounding white space stays in the stored fields.
 */
#include <algorithm>

#include "base/text.h"
#include "manifest/manifest.h"

namespace manifest {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Plain ASCII ranges are used because isalpha depends on the locale and is undefined for negative
// char values, which bytes of UTF-8 text can be.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_][a-zA-Z0-9_]{0,63}, on the whole name.
bool validName(std::string_view name) {
  // 64 is the first character plus up to 63 more. The empty check must come before name[0] is
  // read.
  if (name.empty() || name.size() > 64) return false;
  if (!isLetter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// 1 to 16 bytes, each an ASCII lower-case letter or digit.
bool validFormat(std::string_view f) {
  if (f.empty() || f.size() > 16) return false;
  return std::all_of(f.begin(), f.end(), [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c); });
}

base::Status validateMedia(std::string_view side, const IO& io) {
  std::string modality = base::TrimSpace(io.Modality);
  std::string format = base::TrimSpace(io.Format);
  if (!modality.empty() && !contains(Modalities(), modality))
    return base::Fail(
        base::Errorf("{}.modality {} must be one of {}", side, base::Quote(modality), base::Join(Modalities(), ", ")));
  if (format.empty()) return {};
  // The default of text is not applied here: a format with no modality gets its own message
  // instead of the one for text.
  if (modality.empty()) return base::Fail(base::Errorf("{}.format set without a modality", side));
  if (modality == "text") return base::Fail(base::Errorf("{}.format is not allowed for text", side));
  // The format is already trimmed, so " png " passes, while "PNG" and "image/png" do not.
  if (!validFormat(format))
    return base::Fail(
        base::Errorf("{}.format {} must be a short token like png, jpeg, or wav", side, base::Quote(format)));
  return {};
}

base::Status validateProperty(std::string_view side, bool inputs, const std::string& name, const Property& p) {
  if (base::IsBlank(name)) return base::Fail(base::Errorf("{}: property name must be non-empty", side));
  // The doubled braces print as single ones, so the message ends in {0,63}. Past this check the
  // name is plain ASCII, and the messages below can show it unquoted.
  if (!validName(name))
    return base::Fail(base::Errorf("{}.{}: name must match [a-zA-Z_][a-zA-Z0-9_]{{0,63}}", side, name));
  // The type is compared untrimmed, so " string" is refused.
  if (!p.Type.empty() && p.Type != "string")
    return base::Fail(base::Errorf("{}.{}: only type=string is supported in Phase 1", side, name));
  // Only a truly empty resource is skipped. One made of white space goes on to the lookup and is
  // refused as unknown.
  if (!p.Resource.empty()) {
    if (!inputs) return base::Fail(base::Errorf("{}.{}: x-qel-resource is only valid on inputs", side, name));
    if (!contains(ResourceKinds(), p.Resource))
      return base::Fail(base::Errorf("{}.{}: unknown x-qel-resource {} (known: {})", side, name,
                                     base::Quote(p.Resource), base::Join(ResourceKinds(), ", ")));
  }
  std::string where = base::TrimSpace(p.WhereToGet);
  if (!where.empty() && !base::HasPrefix(where, "https://"))
    return base::Fail(base::Errorf("{}.{}: x-qel-where-to-get-url must start with https://", side, name));
  return {};
}

base::Status validateSide(std::string_view side, bool inputs, const Schema& s) {
  if (auto st = validateMedia(side, s.Media); !st) return st;
  // These checks stand before the early return below, so outputs that hold nothing but llm or
  // memory are still refused.
  if (!inputs) {
    if (s.LLM.Declared())
      return base::Fail(base::Errorf("{}: llm is an input-side declaration and is not valid on outputs", side));
    if (s.Memory)
      return base::Fail(
          base::Errorf("{}: x-qel-memory is an input-side declaration and is not valid on outputs", side));
  }
  // Both must be empty to stop here. Required names without any properties go on and fail in the
  // last loop.
  if (s.Properties.empty() && s.Required.empty()) return {};
  // The map gives names in ascending byte order, so the property reported first does not depend on
  // the order in the JSON text.
  for (const auto& [name, p] : s.Properties) {
    if (auto st = validateProperty(side, inputs, name, p); !st) return st;
  }
  for (const auto& name : s.Required) {
    if (!s.Properties.contains(name))
      return base::Fail(base::Errorf("{}.required references unknown property {}", side, base::Quote(name)));
  }
  return {};
}

}  // namespace

base::Status Manifest::Validate() const {
  if (auto st = validateSide("inputs", true, Inputs); !st) return st;
  return validateSide("outputs", false, Outputs);
}

}  // namespace manifest
