/*
 * Maps runtime names to the adapter file each one needs and checks the targets that adapters load.
 * One table drives normalising, listing and the adapter test, so a new adapter runtime is added
 * there alone. Names are trimmed and lower-cased before each lookup, so the table's keys must be
 * lower case.
 */
#include "agentrun/runtime.h"

#include <embedded/LangchainAdapterSource.h>

#include <algorithm>

#include "agentrun/internal.h"
#include "base/text.h"

namespace agentrun {

const base::Error ErrUnknownRuntime = base::Error::New("unknown agent runtime");

namespace {

// An identifier: [A-Za-z_][A-Za-z0-9_]*
bool identifier(std::string_view s) {
  // Refusing the empty string is what rejects "a..b:c", ".a:c" and "a:" in validAdapterTarget.
  if (s.empty() || isDigitChar(s[0])) return false;
  for (char c : s) {
    if (!isIdentChar(c)) return false;
  }
  return true;
}

std::string canonical(std::string_view name) { return base::ToLower(base::TrimSpaceView(name)); }

}  // namespace

const std::map<std::string, adapterRuntime>& adapterRuntimes() {
  static const std::map<std::string, adapterRuntime> runtimes = {
      {"langchain", adapterRuntime{"qel_langchain_adapter.py", LangchainAdapterSource}},
  };
  return runtimes;
}

base::Result<std::string> NormalizeRuntime(std::string_view name) {
  std::string n = canonical(name);
  // A blank name means the Python runtime, not an error.
  if (n.empty() || n == PythonRuntime) return std::string(PythonRuntime);
  if (adapterRuntimes().contains(n)) return n;
  return base::Fail(base::Wrapf(ErrUnknownRuntime, "{} {} (supported: {})", ErrUnknownRuntime, base::Quote(name),
                                base::Join(SupportedRuntimes(), ", ")));
}

std::vector<std::string> SupportedRuntimes() {
  std::vector<std::string> out{std::string(PythonRuntime)};
  for (const auto& [name, _] : adapterRuntimes()) out.push_back(name);
  return out;
}

std::vector<std::string> AdapterFileNames() {
  std::vector<std::string> out;
  for (const auto& [_, rt] : adapterRuntimes()) out.push_back(rt.File);
  // The map is ordered by runtime name, which need not be the order of the file names.
  std::sort(out.begin(), out.end());
  return out;
}

bool RequiresAdapter(std::string_view runtime) { return adapterRuntimes().contains(canonical(runtime)); }

base::Status ValidateAdapterTarget(std::string_view target) {
  auto t = base::TrimSpaceView(target);
  if (t.empty())
    return base::Fail(
        base::Error::New("adapter_target is required for an adapter runtime (e.g. \"chain:support_chain\")"));
  if (!validAdapterTarget(t))
    return base::Fail(base::Errorf(
        "adapter_target {} must be \"module:object\" — the colon separates the module from the runnable inside it",
        base::Quote(target)));
  return {};
}

// ^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*:[A-Za-z_][A-Za-z0-9_]*$,
// matched by hand as the other run-time patterns are: a dotted module
// path, one colon, an object name.
bool validAdapterTarget(std::string_view target) {
  // Splits at the first colon; a second one lands in the object name, where identifier refuses it.
  auto colon = target.find(':');
  if (colon == std::string_view::npos || !identifier(target.substr(colon + 1))) return false;
  std::string_view module = target.substr(0, colon);
  for (;;) {
    auto dot = module.find('.');
    // Without a dot, npos makes substr take the whole rest. "a.b:c" checks "a", then "b", and
    // returns true.
    if (!identifier(module.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    module.remove_prefix(dot + 1);
  }
}

std::string AdapterTargetModule(std::string_view target) {
  auto t = base::TrimSpaceView(target);
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return "";
  auto module = t.substr(0, colon);
  // A dotted path gives an empty string, just as a target without a colon does.
  if (module.find('.') != std::string_view::npos) return "";
  return std::string(module);
}

}  // namespace agentrun
