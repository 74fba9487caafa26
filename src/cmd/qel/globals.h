// Process-wide values of the command line, set during start-up and only
// read afterwards, and the start-up rules that set them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelcli {

// Value of the leading global --url flag, as written; empty when not given.
extern std::string globalURL;
// Value of the leading global --token flag, as written; empty when not given.
extern std::string globalToken;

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

// Consumes the global --url / --token flags standing before the command
// word into globalURL and globalToken and returns the arguments from the
// first one that is not such a flag. A flag qualifies when it begins with
// "-" and its name, after all leading dashes and up to the first "=", is
// exactly "url" or "token". "--url=x" carries its value (possibly empty);
// "--url x" takes the next argument; a flag with no value left fails with
// "--url needs a value" (or --token). A repeated flag keeps the last value.
base::Result<std::vector<std::string>> stripLeadingGlobals(const std::vector<std::string>& args);

// The arguments as the debug log shows them: the value of every --token and
// --code flag (any number of dashes; after "=" or as the next argument)
// replaced by "[redacted]".
std::vector<std::string> redactedArgs(const std::vector<std::string>& args);

}  // namespace qelcli
