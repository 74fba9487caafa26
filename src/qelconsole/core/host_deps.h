// The console's dependencies on the machine and the shell that launched
// it: web links, the home folder, the launch secret.
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qelconsole {

struct HostDeps : depsNames {
  // Opens a web link; may stay empty (its reader then shows the address).
  std::function<Status(const std::string& url)> OpenURL;
  std::function<std::string()> HomeDir;  // "" when there is none

  // The secret of this launch (shell: 32 random bytes from the kernel,
  // hex). Every route but the heartbeat, the static files and the OAuth
  // callback answers only a request that carries it: the console's cookie
  // (set when a page is opened with "?key=" and the secret), or
  // "Authorization: Bearer " and the secret. Empty turns the check off.
  std::string LaunchSecret;
};

}  // namespace qelconsole
