// The console's key: what ties its requests to the person who started it.
// It is made once and kept in a file of the home folder, where local
// programs of the same user read it, until the owner deletes the file (a
// new key is made at the next start). Browsers get it through an opening
// link, which the shell hands them only inside a page that the owner
// alone can read.
#pragma once

#include <string>

#include "base/error.h"

namespace qelcli {

// The key file in the home folder (mode 0600, written atomically, never
// replaced while it holds a key).
inline constexpr const char* kConsoleKeyFile = "console-secret";
// How a relaunch after an update hands the key to its successor, so that
// the pages open in the browser keep working even when the file went away
// meanwhile. Read once at start and taken out of the environment, so no
// agent inherits it.
inline constexpr const char* kConsoleKeyEnv = "QEL_CONSOLE_KEY";

struct launchKey {
  std::string key;   // 64 hex digits
  std::string file;  // the key file; "" when it could not be read or written
};

// The key of the key file; when the file is missing or holds no key, the
// key a relaunching predecessor handed over, else a new one (32 random
// bytes from the kernel), written to the file. Two consoles starting at
// once agree on one key: the file is created exclusively and a loser reads
// the winner's. A home folder that cannot be written leaves the console
// working, its key known to the opening link only.
launchKey takeLaunchKey();
// Puts the key in this process's environment for the relaunch that
// follows.
void handOverLaunchKey(const launchKey& k);
// `url` (the console's "http://host:port") opened with the key.
std::string openingLink(const std::string& url, const launchKey& k);
// The console's address for a browser: "http://" + its browser host name
// + ":" + `port`.
std::string browserURL(int port, const launchKey& k);

// A page that sends a browser on to `link`, for handing to a browser
// instead of the link itself (a program's arguments are readable by every
// account): an HTML file of mode 0600 in the home folder (0700), named
// "console-open-<random>.html". Fails when the home folder cannot be
// written. remove() takes it away (once the browser has used it, and at
// stop); removing twice is harmless. Pages older than ten minutes that a
// launch which never stopped left behind are removed by the next Write.
class openingPage {
 public:
  static base::Result<openingPage> Write(const std::string& link);
  const std::string& path() const { return path_; }
  // "file://" + path.
  std::string url() const;
  void remove() const;

 private:
  std::string path_;
};

}  // namespace qelcli
