// The console's dependencies on the machine and the shell that launched
// it: web links, the home folder, the console's key.
#pragma once

#include <functional>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qelconsole {

// What ties a browser to one launch of the console, made from the
// kernel's random bytes at every start and held in memory only (a relaunch
// after an update hands it to its successor; the opening page holds the
// ticket): nothing of it is derived from the kept key, so a name or a
// cookie seen once is worth nothing at the next launch.
struct BrowserSession {
  // "k<32 hex digits>.localhost", the host name of the browser pages.
  // Browsers reach every *.localhost name on the loopback interface by
  // themselves, and no other server is known by this one: a cookie set
  // under it goes to this console only. No answer to a request that has
  // not proved itself names it.
  std::string host;
  std::string cookie;  // the cookie's value, 64 hex digits
  // 64 hex digits each: what a browser is handed to sign in (the opening
  // page posts it, the printed link carries it), swapped for the cookie
  // under the host name above; and what the in-process window opens with,
  // swapped for the cookie on the loopback address it uses (its cookie
  // store is its own).
  std::string ticket;
  std::string window_ticket;

  bool empty() const { return host.empty(); }
};

// What turns the console's key check off. Its one value,
// kKeylessForTests, is defined in the test library alone
// (console_testing.cc): a program that is no test cannot link a use of it,
// and no field left empty stands for it.
struct keylessForTests {};
extern const keylessForTests kKeylessForTests;

struct HostDeps : depsNames {
  // Opens a web link; may stay empty (its reader then shows the address).
  std::function<Status(const std::string& url)> OpenURL;
  std::function<std::string()> HomeDir;  // "" when there is none

  // The console's key (shell: the key file's, 32 random bytes from the
  // kernel, hex). Every route but the heartbeat, the static files and the
  // OAuth callback answers only a request that carries it as
  // "Authorization: Bearer " and the key (programs), or the cookie of
  // `Browser` (pages). Left empty, no key opens anything: those routes
  // answer a request without the cookie as they answer a wrong key (401;
  // with no `Browser` either, every request), so a console handed no key
  // serves nobody rather than everybody.
  std::string LaunchSecret;
  // For tests of the pages only: set to &kKeylessForTests with no
  // LaunchSecret, the routes answer without the key check (a key given
  // beside it is checked all the same). The test library sets it for the
  // consoles of tests that give no key (console_testing.h).
  const keylessForTests* KeylessForTests = nullptr;
  // This launch's browser name, cookie and tickets (shell: made at start,
  // or handed over by the launch an update replaced; left empty beside a
  // key, New makes one). Browser pages are served under its host name
  // beside the loopback names.
  BrowserSession Browser;
  // Called when a browser has swapped a ticket or the key for the cookie
  // (the shell then removes what it handed the browser); may stay empty.
  std::function<void()> Opened;
};

}  // namespace qelconsole
