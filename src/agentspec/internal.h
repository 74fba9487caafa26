// Operations shared by the files of this package (and its tests).
#pragma once

#include <string>
#include <string_view>

#include "agentspec/agentspec.h"
#include "base/error.h"

namespace agentspec {

// Trims Name, Entry, Runtime, AdapterTarget and Category; trims and
// lower-cases Adapter, the pricing model ("free" when empty) and the four
// IO fields.
void normalize(Spec& s);

// The adapter rule of Validate.
base::Status validateAdapter(const Spec& s);

// The collected sources of an agent folder.
struct collectedFiles {
  bundlestore::Files files;
  std::string requirements;
};

// The folder's own regular files that end ".py" or are "requirements.txt".
base::Result<collectedFiles> collectFiles(const std::string& dir);

// The lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// `s` as a YAML double-quoted scalar that reads back unchanged.
std::string yamlQuote(std::string_view s);

// Whether `name` is a valid agent (or MCP server) name.
bool validName(std::string_view name);
// Whether `entry` is a valid entry file name for agent.yaml.
bool validEntry(std::string_view entry);
// Whether `source` defines a top-level run( at the start of a line.
bool definesRun(std::string_view source);

// The library file libyaml is opened from (yaml_lazy.cc), and the opening:
// once, by whichever caller comes first; its failure reads "libyaml could
// not be loaded: <the loader's reason>", every time.
inline constexpr const char* kYamlLibrary = "libyaml-0.so.2";
base::Status loadYaml();

// The largest source file that LoadDir reads: a bundle cannot hold more.
inline constexpr int64_t MaxSourceFileBytes = bundlestore::MaxUncompressedBytes;

}  // namespace agentspec
