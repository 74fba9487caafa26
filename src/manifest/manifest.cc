/*
 * Answers questions about a manifest that is already in memory: the known modalities and resource
 * kinds, whether two media match, the display order of inputs, advice for authors, and whether
 * supplied values fit. Nothing here changes the manifest or runs Validate, so the methods cope
 * with required names that no property declares.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace manifest {

const std::vector<std::string>& Modalities() {
  static const std::vector<std::string> kinds = {"text", "audio", "image"};
  return kinds;
}

const std::vector<std::string>& ResourceKinds() {
  // Each kind listed here belongs to exactly one of IsCredentialResource and IsFileResource. A new
  // kind has to be added to one of them as well.
  static const std::vector<std::string> kinds = {"db_connection", "api_secret", "file_url", "knowledge_handle",
                                                 "llm_credential"};
  return kinds;
}

bool IsCredentialResource(std::string_view kind) {
  return kind == "api_secret" || kind == "llm_credential" || kind == "db_connection";
}

bool IsFileResource(std::string_view kind) { return kind == "file_url" || kind == "knowledge_handle"; }

std::string IO::ModalityOrDefault() const {
  // Validation compares the trimmed modality, so the trimmed one is what a
  // manifest means; returning it untrimmed would make " audio " a medium
  // that no converter knows.
  std::string m = base::TrimSpace(Modality);
  return m.empty() ? "text" : m;
}

bool CanChain(const IO& output, const IO& input) { return output.ModalityOrDefault() == input.ModalityOrDefault(); }

std::vector<std::string> Manifest::SortedInputs() const {
  std::vector<std::string> out;
  // The views point into the strings of Inputs.Required, which stay unchanged during this const
  // call.
  std::set<std::string_view> seen;
  for (const auto& name : Inputs.Required) {
    // With properties a, b, c, d and required b, a, b, this loop gives b, a, and the next one adds
    // c, d.
    if (!Inputs.Properties.contains(name) || seen.contains(name)) continue;
    seen.insert(name);
    out.push_back(name);
  }
  // std::map keeps its keys in ascending byte order.
  for (const auto& [name, prop] : Inputs.Properties) {
    if (!seen.contains(name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Manifest::Lint() const {
  if (Inputs.Properties.empty()) return {};
  // all_of is true for an empty range, so without the return above a manifest with no inputs would
  // get the advice too.
  bool allResources = std::all_of(Inputs.Properties.begin(), Inputs.Properties.end(),
                                  [](const auto& kv) { return !base::IsBlank(kv.second.Resource); });
  if (!allResources) return {};
  return {
      "No free-text input is declared (only API keys / connections / files). If your agent reads a question or "
      "prompt from its inputs (e.g. inputs[\"query\"]), add a plain-string input so buyers get a text box for it."};
}

base::Status Manifest::ValidateBindings(const std::map<std::string, std::string>& bindings) const {
  std::vector<std::string> missing;
  std::set<std::string_view> listed;
  for (const auto& name : Inputs.Required) {
    auto it = bindings.find(name);
    // A value of only white space counts as missing, the same as no value.
    if (it != bindings.end() && !base::IsBlank(it->second)) continue;
    // A name required twice is still one missing input.
    if (!listed.insert(name).second) continue;
    missing.push_back(name);
  }
  // Missing names are gathered and reported together, ahead of undeclared ones, of which only the
  // first is named.
  if (!missing.empty()) return base::Fail(base::Errorf("missing required inputs: {}", base::Join(missing, ", ")));
  for (const auto& [name, value] : bindings) {
    if (!Inputs.Properties.contains(name))
      return base::Fail(base::Errorf("input {} is not declared in the manifest", base::Quote(name)));
  }
  return {};
}

}  // namespace manifest
