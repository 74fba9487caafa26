// Programs this one starts and leaves running: a browser window, a
// relaunched copy of itself, the system's link opener.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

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

// Runs `program` (a path) with `args` in place of this program: the same
// process, so the same process id, process group, session and terminal
// (Ctrl-C at the terminal reaches it as it reached this one, and a shell
// waiting for this process waits for it), and the same standard input,
// output and error. Buffered standard output and error are written first,
// every other descriptor is closed, and the signals get their default
// handling, with none blocked. Returns only when the program could not be
// run; this process then goes on unchanged.
base::Status ReplaceProcess(const std::string& program, const std::vector<std::string>& args);

// Opens a web address in the user's default browser (xdg-open, its own
// output silenced). Fails when the opener cannot be started, or when it
// ends with a failure within its first two seconds (no display, no
// browser it can start); an opener still running then has started a
// browser and is let go.
base::Status OpenInDefaultBrowser(const std::string& url);

}  // namespace platform
