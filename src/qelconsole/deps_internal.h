// New's helper for the dependency record, and what the console says of
// its server.
#pragma once

#include "base/error.h"
#include "qelconsole/console.h"

namespace qelconsole {

// Gives every empty field of `d` its default (each topic's, then the rest);
// MasterLLM last.
void fillDefaults(Deps& d);

// Says once on standard error that the console cannot tell which account
// its connections come from (`why`), so that its key alone decides.
void logAccountsUnknown(const base::Error& why);

}  // namespace qelconsole
