#include "platform/launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

bool HasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    if (auto p = LookPath(name)) return *p;
  }
  return "";
}

std::vector<std::string> ChromiumAppArgs(const std::string& url, const std::string& profileDir) {
  std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + profileDir, "--no-first-run",
                                   "--no-default-browser-check", "--window-size=1280,840"};
  // Chromium refuses to start as root without it.
  if (RunningAsRoot()) args.push_back("--no-sandbox");
  return args;
}

base::Status OpenInDefaultBrowser(const std::string& url) {
  ORVEL_ASSIGN_OR_RETURN(pid_t pid, StartDetached("xdg-open", {url}, {.quiet = true}));
  (void)pid;
  return {};
}

}  // namespace platform
