// The console's dependencies for accounts: the saved sign-in, the e-mail
// code sign-in, sign-out. They have no default: empty turns accounts off
// (no sign-in gate, the sign-in routes answer 404); the shell sets them
// through WithLiveAccount.
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qel {
struct Config;
}

namespace qelconsole {

struct AccountDeps : depsNames {
  // The shell sets qel::LoadOrDefault.
  std::function<qel::Config()> Session;
  std::function<Status(const Ctx&, const std::string& email)> SignInStart;                            // shell
  std::function<Status(const Ctx&, const std::string& email, const std::string& code)> SignInVerify;  // shell
  std::function<Status()> SignOut;                                                                    // shell
};

}  // namespace qelconsole
