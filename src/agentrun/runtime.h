// Agent runtimes and framework adapters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agentrun {

// The error that NormalizeRuntime wraps for a runtime it does not know.
extern const base::Error ErrUnknownRuntime;  // "unknown agent runtime"

// A framework adapter: the file under which it is sealed into an agent's
// files, and its Python text.
struct adapterRuntime {
  std::string File;
  std::string_view Source;
};

// Adapter runtimes by name ("langchain"). Built once, read-only afterwards.
const std::map<std::string, adapterRuntime>& adapterRuntimes();

// The default runtime, which needs no adapter.
inline constexpr std::string_view PythonRuntime = "python";

// The canonical runtime name: trimmed and lower-cased; blank means "python".
// Anything that is neither "python" nor an adapter runtime fails with
// "unknown agent runtime \"name\" (supported: python, langchain)".
base::Result<std::string> NormalizeRuntime(std::string_view name);

// "python" first, then the adapter runtimes in byte order.
std::vector<std::string> SupportedRuntimes();

// The adapters' file names in byte order.
std::vector<std::string> AdapterFileNames();

// Whether the name, trimmed and lower-cased, is an adapter runtime.
bool RequiresAdapter(std::string_view runtime);

// Checks an adapter target of the form "module.path:object".
base::Status ValidateAdapterTarget(std::string_view target);

// The module part of the target when it is a single top-level module
// ("chain" for "chain:support_chain"), else empty.
std::string AdapterTargetModule(std::string_view target);

}  // namespace agentrun
