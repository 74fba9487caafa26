// The console's dependencies on the machine and the shell that launched
// it: web links, the home folder, the console's key.
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qelconsole {

struct HostDeps : depsNames {
  // Opens a web link; may stay empty (its reader then shows the address).
  std::function<Status(const std::string& url)> OpenURL;
  std::function<std::string()> HomeDir;  // "" when there is none

  // The console's key (shell: the key file's, 32 random bytes from the
  // kernel, hex). Every route but the heartbeat, the static files and the
  // OAuth callback answers only a request that carries it:
  // "Authorization: Bearer " and the key, or the console's cookie, set when
  // a page is opened with "?key=" and the key. Empty turns the check off.
  // Browser pages are served under a host name of their own
  // (browserHost of core/guard.h) beside the loopback names.
  std::string LaunchSecret;
  // Called when a browser has opened the console with "?key=" (the shell
  // then removes what it handed the browser); may stay empty.
  std::function<void()> Opened;
};

}  // namespace qelconsole
