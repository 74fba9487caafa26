// The agent's files and entry, as named by the step config.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace agentrun {

// File name to full file text.
using FileMap = std::map<std::string, std::string>;

struct Bundle {
  FileMap Files;
  std::string Entry;  // one of the names in Files
};

// The name of the generated module that names an adapter's target.
inline constexpr std::string_view AdapterConfigFileName = "qel_adapter_config.py";

// Chooses the file map and the entry from a step config ("files", "entry",
// "runtime", "adapter_target", "code"); an adapter runtime has its files
// sealed with the adapter (SealAdapter).
base::Result<Bundle> ResolveBundle(const base::Json& stepConfig);

// Seals the adapter of `runtime` into a copy of `files`, with the generated
// configuration module naming `target`; the entry becomes the adapter's
// file. The plain "python" runtime returns the files and entry unchanged.
base::Result<Bundle> SealAdapter(std::string_view runtime, const FileMap& files, std::string_view entry,
                                 std::string_view target);

// The text of "qel_adapter_config.py" for an adapter target.
std::string RenderAdapterConfig(std::string_view target);

}  // namespace agentrun
