// Validation of a Spec and the manifest derived from it.

#include <set>

#include "agentrun/runtime.h"
#include "agentspec/agentspec.h"
#include "agentspec/internal.h"
#include "base/text.h"

namespace agentspec {

namespace {

// Plain ranges keep the locale out of it, and bytes from 0x80 up fail whether char is signed or
// not.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Puts the file name before the message and keeps the identity of the inner error, so a caller can
// still test for ErrUnknownRuntime.
base::Error specError(const base::Error& inner) { return base::Wrap(inner, "agent.yaml"); }

}  // namespace

// The name and entry patterns are matched by hand rather than through a
// compiled expression: every run of a folder validates its agent.yaml,
// and compiling a pattern on first use costs more than loading the folder.

// ^[A-Za-z0-9_.-]+\.py$
bool validEntry(std::string_view entry) {
  // ".py" alone has the suffix but lacks the one character that must come before it.
  if (entry.size() < 4 || !base::HasSuffix(entry, ".py")) return false;
  for (char c : entry) {
    // A slash is not in the set, so an entry such as src/main.py is refused and the entry stays a
    // bare file name.
    if (!isLower(c) && !(c >= 'A' && c <= 'Z') && !isDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[a-z][a-z0-9-]{0,63}$
bool validName(std::string_view name) {
  // The empty check has to come first, as name[0] is read in the same condition.
  if (name.empty() || name.size() > 64 || !isLower(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isLower(c) && !isDigit(c) && c != '-') return false;
  }
  return true;
}

// The target is checked just for a runtime that requires an adapter, so python passes with
// whatever target is set. A target with a blank adapter is an error.
base::Status validateAdapter(const Spec& s) {
  if (!base::IsBlank(s.Adapter)) {
    auto runtime = agentrun::NormalizeRuntime(s.Adapter);
    if (!runtime) return base::Fail(specError(runtime.error()));
    if (agentrun::RequiresAdapter(*runtime)) {
      if (auto st = agentrun::ValidateAdapterTarget(s.AdapterTarget); !st) return base::Fail(specError(st.error()));
    }
    return {};
  }
  if (!base::IsBlank(s.AdapterTarget))
    return base::Fail(base::Errorf("agent.yaml: adapter_target is set but adapter is not — add `adapter: langchain`"));
  return {};
}

// Stops at the first failure. The tests fix the order of the checks, so moving one changes which
// message a Spec with several mistakes gets.
base::Status Validate(const Spec& s) {
  if (!validName(s.Name))
    return base::Fail(
        base::Errorf("agent.yaml: name {} must be a lowercase slug [a-z][a-z0-9-]{{1,63}} (e.g. pdf-summarizer)",
                     base::Quote(s.Name)));
  if (!s.Entry.empty() && !validEntry(s.Entry))
    return base::Fail(base::Errorf("agent.yaml: entry {} must be a .py filename", base::Quote(s.Entry)));
  if (auto st = validateAdapter(s); !st) return st;
  // Compares exactly, so the spelling FREE passes because Parse has already turned it into free.
  if (s.Pricing.Model != "free" || s.Pricing.PriceCents != 0)
    return base::Fail(base::Errorf(
        "agent.yaml: pricing {}: every agent on orvel-store is free — remove the pricing block or set model: free",
        base::Quote(s.Pricing.Model)));
  if (auto st = ToManifest(s).Validate(); !st) return base::Fail(specError(st.error()));
  // Duplicates are looked for in the Spec, because the manifest keys its properties by name and a
  // later input has replaced the earlier one there. The views point into s.Inputs, so the loop
  // variable has to stay a reference.
  std::set<std::string_view> names;
  for (const auto& in : s.Inputs) {
    if (!names.insert(in.Name).second)
      return base::Fail(base::Errorf("agent.yaml: input {} declared twice", base::Quote(in.Name)));
  }
  for (const auto& m : s.MCP) {
    if (!validName(m.Name))
      return base::Fail(base::Errorf("agent.yaml: mcp server name {} must be a lowercase slug", base::Quote(m.Name)));
  }
  return {};
}

// Converts without checking, so it also works on a Spec that Validate would refuse.
manifest::Manifest ToManifest(const Spec& s) {
  manifest::Manifest m;
  m.Inputs.Media = {s.IO.Input, s.IO.InputFormat};
  m.Outputs.Media = {s.IO.Output, s.IO.OutputFormat};
  m.Inputs.LLM.Required = s.LLM.Required;
  m.Inputs.LLM.LocalCapable = s.LLM.LocalCapable;
  m.Inputs.Memory = s.Memory;
  if (!s.Inputs.empty()) {
    m.Inputs.Type = "object";
    for (const auto& in : s.Inputs) {
      // Each input is a "string" to the manifest; its own Type, such as api_secret, goes into the
      // resource field.
      m.Inputs.Properties[in.Name] = manifest::Property{"string", in.Description, in.Type, in.WhereToGet};
      if (in.Required) m.Inputs.Required.push_back(in.Name);
    }
  }
  return m;
}

// Takes the adapter as it is spelled; an unknown runtime gives false, not an error.
bool UsesAdapter(const Spec& s) { return agentrun::RequiresAdapter(s.Adapter); }

}  // namespace agentspec
