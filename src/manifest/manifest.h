// An agent's declaration of what it takes and what it gives: the JSON object
// {"inputs": ..., "outputs": ...}, two schemas in a small JSON-Schema-like
// dialect with extension keys that begin "x-qel-".
//
// The package is pure: values in, values or errors out.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace manifest {

// One declared value. Every value is a string.
struct Property {
  std::string Type;         // "type": absent or exactly "string"
  std::string Description;  // "description"
  std::string Resource;     // "x-qel-resource": input side only, one of the resource kinds
  std::string WhereToGet;   // "x-qel-where-to-get-url": an https:// link

  bool operator==(const Property&) const = default;
};

// The medium of one side.
struct IO {
  std::string Modality;  // "modality": "text", "audio" or "image"; absent means text
  std::string Format;    // "format": a short lower-case token ("png", "wav")

  // The modality without surrounding white space, or "text" when that is
  // empty.
  std::string ModalityOrDefault() const;

  bool operator==(const IO&) const = default;
};

// The input side's need for a language model.
struct LLM {
  bool Required = false;      // "required": the agent calls a language model
  bool LocalCapable = false;  // "local_capable": a model on this machine will do

  // Required or LocalCapable.
  bool Declared() const { return Required || LocalCapable; }

  bool operator==(const LLM&) const = default;
};

// One side of a manifest. Fields are written in this order.
struct Schema {
  std::string Type;                            // "type"
  std::map<std::string, Property> Properties;  // "properties", keyed by name
  std::vector<std::string> Required;           // "required", in declared order
  IO Media;                                    // "media", always written
  manifest::LLM LLM;                           // "llm", always written; input side only
  bool Memory = false;                         // "x-qel-memory", only when true; input side only

  // The side as a JSON object in the written form (field order as above,
  // property names in ascending byte order, empty fields left out).
  base::OrderedJson ToJson() const;
  // The same as compact JSON text, encoded as Go's encoding/json does.
  std::string Encode() const;

  bool operator==(const Schema&) const = default;
};

struct Manifest {
  Schema Inputs;   // "inputs"
  Schema Outputs;  // "outputs"

  // Every rule of a well-formed manifest; the first failure is returned.
  base::Status Validate() const;

  // The written form: {"inputs":...,"outputs":...}, both keys always present.
  base::OrderedJson ToJson() const;
  // Compact JSON text of ToJson, as published and as staged on disk.
  std::string Encode() const;

  IO InputMedia() const { return Inputs.Media; }
  IO OutputMedia() const { return Outputs.Media; }
  manifest::LLM LLM() const { return Inputs.LLM; }
  bool WantsMemory() const { return Inputs.Memory; }
  // Neither side declares a property (media alone do not count).
  bool IsEmpty() const { return Inputs.Properties.empty() && Outputs.Properties.empty(); }

  // The input names in display order: the required names that are
  // properties (declared order, first occurrence only), then the other
  // property names in ascending byte order.
  std::vector<std::string> SortedInputs() const;

  // Advice for authors; nothing depends on it.
  std::vector<std::string> Lint() const;

  // Checks supplied input values against the input side.
  base::Status ValidateBindings(const std::map<std::string, std::string>& bindings) const;

  bool operator==(const Manifest&) const = default;
};

// Reads manifest JSON. Empty text, "{}" and "null" (surrounding white space
// aside) give the empty manifest. On any error the manifest is not returned.
base::Result<Manifest> Decode(std::string_view data);

// Whether an output side can feed an input side without a converter: their
// modalities (ModalityOrDefault) are equal; formats are not compared.
bool CanChain(const IO& output, const IO& input);

// The modalities and resource kinds, in the order the messages list them.
const std::vector<std::string>& Modalities();
const std::vector<std::string>& ResourceKinds();

// Resource kinds that are credentials (filled from the vault entry of the
// same name) and those that are files.
bool IsCredentialResource(std::string_view kind);
bool IsFileResource(std::string_view kind);

}  // namespace manifest
