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

base::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  ORVEL_ASSIGN_OR_RETURN(std::string path, LookPath(program));
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: this program's Ctrl-C is not the child's.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::PathError("exec", program, rc));
  return pid;
}

void WaitExited(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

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
  ORVEL_ASSIGN_OR_RETURN(pid_t pid, StartDetached("xdg-open", {url}, /*quiet=*/true));
  // Collect the opener when it ends so it leaves no zombie behind.
  std::thread([pid] { WaitExited(pid); }).detach();
  return {};
}

}  // namespace platform
