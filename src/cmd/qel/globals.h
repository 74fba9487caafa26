// Process-wide values of the command line, fixed when the executable is
// built, and the start-up rules that read the environment and the global
// flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelcli {

// The build version, fixed when the executable is built.
extern const std::string_view buildVersion;
// Build-time switch for the debug log when QEL_DEBUG does not decide; the
// log is on only when it is exactly "1".
extern const std::string_view debugDefault;

// Whether the debug log is wanted: QEL_DEBUG, trimmed and lower-cased, turns
// it on with "1", "on", "yes", "true" and off with "0", "no", "off",
// "false"; any other value, or none, leaves it to debugDefault.
bool debugLogging();
// The same rule for a given QEL_DEBUG value (nullptr when unset) and switch.
bool debugLogging(const char* qelDebug, std::string_view defaultSwitch);

// The global flags written before the command word. Each command gets
// them in its invocation (commands.h); nothing else keeps them.
struct GlobalFlags {
  std::string url;    // value of --url, as written; empty when not given
  std::string token;  // value of --token, as written; empty when not given
};

// The arguments after the program name, taken apart by stripLeadingGlobals.
struct StrippedArgs {
  GlobalFlags globals;
  std::vector<std::string> rest;  // the command word and what follows it
};

// Consumes the global --url / --token flags standing before the command
// word into `globals` and returns the arguments from the first one that is
// not such a flag as `rest`. A flag qualifies when it begins with "-" and
// its name, after all leading dashes and up to the first "=", is exactly
// "url" or "token". "--url=x" carries its value (possibly empty); "--url x"
// takes the next argument; a flag with no value left fails with "--url
// needs a value" (or --token). A repeated flag keeps the last value.
base::Result<StrippedArgs> stripLeadingGlobals(const std::vector<std::string>& args);

// The arguments as the debug log shows them: the value of every --token and
// --code flag (any number of dashes; after "=" or as the next argument)
// replaced by "[redacted]".
std::vector<std::string> redactedArgs(const std::vector<std::string>& args);

}  // namespace qelcli
