// The console's secret for one launch: what ties its requests to the
// person who started it. The opening link carries it once; local programs
// of the same user read it from a file in the home folder.
#pragma once

#include <string>

namespace qelcli {

// The key file in the home folder (mode 0600, written atomically, removed
// at a clean stop).
inline constexpr const char* kConsoleKeyFile = "console-secret";
// How a relaunch after an update hands the key to its successor, so that
// the pages open in the browser keep working. Read once at start and taken
// out of the environment, so no agent inherits it.
inline constexpr const char* kConsoleKeyEnv = "QEL_CONSOLE_KEY";

struct launchKey {
  std::string key;   // 64 hex digits
  std::string file;  // the key file; "" when it could not be written
};

// The key a relaunching predecessor handed over, or a new one (32 random
// bytes from the kernel), written to the key file. A home folder that
// cannot be written leaves the console working, its key known to the
// opening link only.
launchKey takeLaunchKey();
// Removes the key file when it still holds this key (another console may
// have written its own since).
void dropLaunchKey(const launchKey& k);
// Puts the key in this process's environment for the relaunch that
// follows.
void handOverLaunchKey(const launchKey& k);
// `url` (the console's "http://host:port") opened with the key.
std::string openingLink(const std::string& url, const launchKey& k);

}  // namespace qelcli
