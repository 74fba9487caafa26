#include "platform/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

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

base::Status ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  // Checked first, so that a program that is not there changes nothing
  // here (no descriptor closed, no signal unblocked).
  if (::access(program.c_str(), X_OK) != 0) return base::Fail(base::PathError("fork/exec", program, errno));
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // Descriptors this process opened without close-on-exec (accepted
  // sockets, say) are no business of the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t none, previous;
  sigemptyset(&none);
  std::vector<std::pair<int, struct sigaction>> saved;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    ::sigaction(sig, &dfl, &old);
    saved.emplace_back(sig, old);
  }
  ::pthread_sigmask(SIG_SETMASK, &none, &previous);
  ::execve(program.c_str(), argv.data(), environ);
  int err = errno;
  // Not replaced: everything as it was, but the descriptors, which stay
  // open (only marked close-on-exec).
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
  return base::Fail(base::PathError("fork/exec", program, err));
}

base::Status OpenInDefaultBrowser(const std::string& url) {
  ORVEL_ASSIGN_OR_RETURN(pid_t pid, StartDetached("xdg-open", {url}, {.quiet = true, .collect = false}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return base::Fail(
          base::Error::New("xdg-open could not open the address (exit status " + std::to_string(code) + ")"));
    }
    if (got < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: a browser it started in the foreground. Collected when
  // it ends.
  CollectWhenExited(pid);
  return {};
}

}  // namespace platform
