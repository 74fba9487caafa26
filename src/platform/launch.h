// Programs this one starts and leaves running: a browser window, a
// relaunched copy of itself, the system's link opener.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Starts `program` (a path, or a name looked up in PATH) with `args`,
// sharing this process's standard output and error (or, `quiet`, with both
// on /dev/null; standard input is always /dev/null), with the default
// signal mask and dispositions and no other descriptor of this process. It
// is not waited for and outlives this process. Errors name the program.
base::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  bool quiet = false);

// Waits until a program started by StartDetached has ended (its status is
// not needed) and collects it.
void WaitExited(pid_t pid);

// A display to show a window on: true when DISPLAY or WAYLAND_DISPLAY is set.
bool HasDisplay();
// The process runs with administrator rights (root).
bool RunningAsRoot();

// A Chromium-family browser that can open the app in a window of its own:
// its path, or "" when none is installed.
std::string FindChromium();
// The arguments that open `url` as an app window of a Chromium-family
// browser with its own profile folder (what the system needs added, such
// as --no-sandbox for root, included).
std::vector<std::string> ChromiumAppArgs(const std::string& url, const std::string& profileDir);

// Opens a web address in the user's default browser (xdg-open, its own
// output silenced); returns the error of starting the opener, whose own
// outcome is not awaited.
base::Status OpenInDefaultBrowser(const std::string& url);

}  // namespace platform
