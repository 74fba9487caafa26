/*
 * Reads the flags that stand before the command word, masks secret values in an argument list and
 * decides whether debug logging is on. Both argument walks name flags through dashedName, so
 * "-url" and "--url" count alike. stripLeadingGlobals stops at the first argument that is not a
 * global flag, while redactedArgs goes through the whole list, past the command word.
 */
#include "cmd/qel/globals.h"

#include <cstdlib>

#include "base/text.h"
#include "qellog/qellog.h"

#ifndef ORVEL_BUILD_VERSION
#define ORVEL_BUILD_VERSION "0.6.4"
#endif
#ifndef ORVEL_DEBUG_DEFAULT
#define ORVEL_DEBUG_DEFAULT ""
#endif

namespace qelcli {

const std::string_view buildVersion = ORVEL_BUILD_VERSION;
const std::string_view debugDefault = ORVEL_DEBUG_DEFAULT;

// A recognised environment value wins over the default. Null or an unknown word such as "maybe"
// falls through to `defaultSwitch`, so the off words matter only when that is "1".
bool debugLogging(const char* qelDebug, std::string_view defaultSwitch) {
  if (qelDebug) {
    if (qellog::DebugRequested(qelDebug)) return true;
    std::string v = base::ToLower(base::TrimSpace(qelDebug));
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  }
  return defaultSwitch == "1";
}

bool debugLogging() { return debugLogging(std::getenv("QEL_DEBUG"), debugDefault); }

namespace {

// The name of a dashed argument: all leading dashes removed, cut at the
// first "="; `hasValue` and `value` tell what followed the "=".
std::string dashedName(std::string_view arg, bool& hasValue, std::string& value) {
  hasValue = false;
  value.clear();
  size_t start = arg.find_first_not_of('-');
  // Dashes alone give an empty name, which matches no flag.
  if (start == std::string_view::npos) return "";
  std::string_view rest = arg.substr(start);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::string(rest);
  // "--url=" counts as having a value, an empty one, so the caller does not take the next
  // argument.
  hasValue = true;
  value = std::string(rest.substr(eq + 1));
  return std::string(rest.substr(0, eq));
}

}  // namespace

base::Result<StrippedArgs> stripLeadingGlobals(const std::vector<std::string>& args) {
  StrippedArgs out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!base::HasPrefix(arg, "-")) break;
    bool hasValue;
    std::string value;
    std::string name = dashedName(arg, hasValue, value);
    // Another dashed argument, such as "-v", stays in `rest` as the command word for dispatch to
    // match or refuse.
    if (name != "url" && name != "token") break;
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("--{} needs a value", name));
      value = args[i + 1];
      i++;
    }
    i++;
    (name == "url" ? out.globals.url : out.globals.token) = value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

namespace {
// A binding's value may be a key; its name stays readable.
std::string redactBinding(std::string_view binding) {
  auto eq = binding.find('=');
  // Without "=" the name cannot be told from the value, so all of it is hidden.
  if (eq == std::string_view::npos) return "[redacted]";
  return std::string(binding.substr(0, eq + 1)) + "[redacted]";
}
}  // namespace

std::vector<std::string> redactedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    bool hasValue = false;
    std::string value;
    std::string name = base::HasPrefix(arg, "-") ? dashedName(arg, hasValue, value) : std::string();
    bool binding = name == "var";
    if (name != "token" && name != "code" && !binding) {
      out.push_back(arg);
    } else if (hasValue) {
      // "--var=K=abc" splits at its first "=" into "--var=" and "K=abc", and comes out as
      // "--var=K=[redacted]".
      std::string head = arg.substr(0, arg.find('=') + 1);
      out.push_back(head + (binding ? redactBinding(value) : "[redacted]"));
    } else {
      out.push_back(arg);
      if (i + 1 < args.size()) {
        out.push_back(binding ? redactBinding(args[i + 1]) : "[redacted]");
        // Steps over the value just masked; otherwise the next round would append it in clear.
        i++;
      }
    }
  }
  return out;
}

}  // namespace qelcli
