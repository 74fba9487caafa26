// New's helper for the dependency record.
#pragma once

#include "qelconsole/console.h"

namespace qelconsole {

// Gives every empty field of `d` its default (each topic's, then the rest);
// MasterLLM last.
void fillDefaults(Deps& d);

}  // namespace qelconsole
