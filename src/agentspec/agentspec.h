// The authoring form of an agent: a folder holding "agent.yaml", one or more
// top-level Python modules (one of them the entry) and an optional
// "requirements.txt".
//
// Parse reads agent.yaml strictly into a Spec, Validate checks it,
// ToManifest derives the agent's I/O manifest, LoadDir loads a whole folder
// into a Package with its packed bundle, and Scaffold produces the files of
// a new agent folder. The package reads files but never writes any.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "bundlestore/bundlestore.h"
#include "manifest/manifest.h"

namespace agentspec {

// The file that describes an agent folder.
inline constexpr std::string_view SpecFileName = "agent.yaml";
// The largest agent.yaml that is read at all.
inline constexpr int64_t MaxSpecBytes = 1 << 20;

// One declared input. Input fields are not normalised.
struct InputSpec {
  std::string Name;         // "name"
  std::string Type;         // "type": empty for a plain value, else a resource kind
  std::string Description;  // "description"
  std::string WhereToGet;   // "where_to_get": an https:// link
  bool Required = false;    // "required"

  bool operator==(const InputSpec&) const = default;
};

// An MCP server the agent expects.
struct MCPSpec {
  std::string Name;         // "name": a lower-case slug
  std::string Description;  // "description"

  // {"Name":...,"Description":...}: the record has YAML names only, so its
  // JSON keys are the field names.
  base::OrderedJson ToJson() const;

  bool operator==(const MCPSpec&) const = default;
};

struct PricingSpec {
  std::string Model;       // "model" in YAML and JSON
  int64_t PriceCents = 0;  // "price_cents" in YAML and JSON

  // {"model":...,"price_cents":...}
  base::OrderedJson ToJson() const;

  bool operator==(const PricingSpec&) const = default;
};

// The media of the two sides.
struct IOSpec {
  std::string Input;         // "input": the input modality
  std::string Output;        // "output": the output modality
  std::string InputFormat;   // "input_format"
  std::string OutputFormat;  // "output_format"

  bool operator==(const IOSpec&) const = default;
};

struct LLMSpec {
  bool Required = false;      // "required"
  bool LocalCapable = false;  // "local_capable"

  bool operator==(const LLMSpec&) const = default;
};

// The agent.yaml document.
struct Spec {
  std::string Name;               // "name": trimmed
  std::string Description;        // "description": as written
  std::string Version;            // "version": as written
  std::string Entry;              // "entry": trimmed; empty means the default entry
  std::string Runtime;            // "runtime": trimmed; the Python version
  std::string Adapter;            // "adapter": trimmed, lower-cased
  std::string AdapterTarget;      // "adapter_target": trimmed, "module:object"
  bool Memory = false;            // "memory"
  std::vector<InputSpec> Inputs;  // "inputs", in order
  std::vector<MCPSpec> MCP;       // "mcp"
  PricingSpec Pricing;            // "pricing": model trimmed, lower-cased, "free" when empty
  std::string Category;           // "category": trimmed
  IOSpec IO;                      // "io": all four fields trimmed and lower-cased
  LLMSpec LLM;                    // "llm"

  bool operator==(const Spec&) const = default;
};

// A loaded agent folder.
struct Package {
  Spec AgentSpec;                  // parsed and validated
  std::string EntryFile;           // empty for an adapter agent that names no entry
  bundlestore::Files SourceFiles;  // the collected files by name
  std::string Bundle;              // the packed bundle of SourceFiles
  std::string BundleDigest;        // lower-case hex SHA-256 of Bundle
  std::string Requirements;        // requirements.txt, empty when there is none
};

// Reads agent.yaml strictly (unknown keys at any level, keys given twice, a
// value of the wrong kind and a file without a document are refused, as
// "agent.yaml: ...") and normalises the result. Does not validate.
base::Result<Spec> Parse(std::string_view data);

// Checks a spec; the first failure is returned.
base::Status Validate(const Spec& spec);

// The agent's I/O manifest.
manifest::Manifest ToManifest(const Spec& spec);

// Whether the adapter names an adapter runtime ("langchain").
bool UsesAdapter(const Spec& spec);

// True when the trimmed path is not blank and holds an agent.yaml that is
// not a folder: the mark of an agent folder.
bool IsAgentFolder(const std::string& path);

// What LoadDir does with the collected files at its last step.
enum class Bundling {
  kPack,       // pack them: Bundle and BundleDigest are filled
  kCheckOnly,  // only check them as packing would (the same refusals and
               // errors); Bundle and BundleDigest stay empty. For a run of
               // the folder, which needs the files but not the archive.
};

// Loads an agent folder: agent.yaml, then the top-level .py files and
// requirements.txt, the entry choice, the contract check and the bundle.
base::Result<Package> LoadDir(const std::string& dir, Bundling bundling = Bundling::kPack);

// The names of the package's files in ascending byte order.
std::vector<std::string> SortedFileNames(const Package& pkg);

// The files of a new agent folder: "requirements.txt", "README.md",
// "agent.yaml" and "inference.py", or "chain.py" when `adapter` is exactly
// "langchain". `name` must be a valid agent name; an empty description
// gets a default.
std::map<std::string, std::string> Scaffold(std::string_view name, std::string_view runtime, std::string_view adapter,
                                            std::string_view description);

}  // namespace agentspec
