// TEMPORARY: stands in for the vault's operations until the vault library
// carries them: an empty vault.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace qelcli::standin {

using Vars = std::map<std::string, std::string>;

inline base::Result<Vars> VaultEnvForPurpose(const std::string&) { return Vars{}; }
inline base::Result<Vars> VaultResolve(const std::vector<std::string>&) { return Vars{}; }
inline base::Result<Vars> VaultRunEnv() { return Vars{}; }

}  // namespace qelcli::standin
