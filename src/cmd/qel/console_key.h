// The console's key: what ties its requests to the person who started it.
// It is made once and kept in a file of the home folder, where local
// programs of the same user read it, until the owner deletes the file (a
// new key is made at the next start). A browser never gets it: it gets a
// ticket of the launch (qelconsole::BrowserSession), inside a page that
// the owner alone can read or in the link `orvel console` prints, and the
// console swaps the ticket for a cookie of that launch.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"
#include "qelconsole/core/host_deps.h"

namespace qelcli {

// The key file in the home folder (mode 0600, written atomically, never
// replaced while it holds a key). Only a regular file of this account,
// reached without a link, is used: anything else at its name is moved
// aside and a new key made.
inline constexpr const char* kConsoleKeyFile = "console-secret";
// How a relaunch after an update hands the key to its successor, so that
// the pages open in the browser keep working even when the file went away
// meanwhile. Read once at start and taken out of the environment, so no
// agent inherits it.
inline constexpr const char* kConsoleKeyEnv = "QEL_CONSOLE_KEY";
// How the same relaunch hands over the launch's browser session (its host
// name, cookie and tickets), so that the pages open in a browser stay
// signed in across it; read and taken out of the environment alike.
inline constexpr const char* kConsoleBrowserEnv = "QEL_CONSOLE_BROWSER";

struct launchKey {
  std::string key;                     // 64 hex digits
  std::string file;                    // the key file; "" when it could not be read or written
  qelconsole::BrowserSession browser;  // this launch's, never derived from the key
};

// The key of the key file; when the file is missing or holds no key, the
// key a relaunching predecessor handed over, else a new one (32 random
// bytes from the kernel), written to the file. Two consoles starting at
// once agree on one key: the file is created exclusively and a loser reads
// the winner's. A home folder that cannot be written leaves the console
// working, its key known to this process only. A key file that is no
// regular file of this account is said on `err` in one line. A home folder
// that another account owns or can write, or one reached through such a
// folder, is refused (qel/home/trust.h): the console does not start. The
// browser session is the one a relaunching predecessor handed over, else
// a new one.
base::Result<launchKey> takeLaunchKey(std::FILE* err);
// Puts the key and the browser session in this process's environment for
// the relaunch that follows.
void handOverLaunchKey(const launchKey& k);
// `url` (the console's "http://host:port") opened with the browser ticket:
// the link `orvel console` prints.
std::string openingLink(const std::string& url, const launchKey& k);
// `url` opened with the ticket of the app's own window.
std::string windowLink(const std::string& url, const launchKey& k);
// The console's address for a browser: "http://" + its browser host name
// + ":" + `port`.
std::string browserURL(int port, const launchKey& k);

// A page that signs a browser in to the console at `url` (its browser
// address, "http://k….localhost:port"), for handing to a browser instead
// of any link (a program's arguments are readable by every account): an
// HTML file of mode 0600 in the home folder (0700), named
// "console-open-<random>.html", that posts the ticket to the console by
// itself, so that the ticket enters no address and no history. Fails when
// the home folder cannot be written. remove() takes it away (once the
// browser has used it, and at stop); removing twice is harmless. Pages
// older than ten minutes that a launch which never stopped left behind are
// removed by the next Write.
class openingPage {
 public:
  static base::Result<openingPage> Write(const std::string& url, const std::string& ticket);
  const std::string& path() const { return path_; }
  // "file://" + path.
  std::string url() const;
  void remove() const;

 private:
  std::string path_;
};

}  // namespace qelcli
