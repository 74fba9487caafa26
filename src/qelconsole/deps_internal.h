// New's helpers for the dependency record.
#pragma once

#include "qel/store/store_client.h"
#include "qelconsole/console.h"

namespace qelconsole {

// Gives every empty field of `d` its default; MasterLLM last.
void fillDefaults(Deps& d);

// New store clients over qel::LoadOrDefault at the moment of the call:
// sessionClient for the calls that act for the signed-in user,
// storeClient for search, install and sign-in.
qel::Client sessionClient();
qel::Client storeClient();

}  // namespace qelconsole
