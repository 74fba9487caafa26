/*
 * Forks a child that becomes strace running this same binary with a filter for one test, then
 * turns the way strace ended into a result. The parent prepares the arguments and environment,
 * waits through a process descriptor so that the wait can time out, and reaps the child before it
 * returns. A set-up or waiting problem is reported in `failure`, and the other two fields then
 * keep their defaults.
 */
#include "testsupport/killed_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"

extern char** environ;

namespace testsupport {

namespace {

std::string straceOnPath() {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to the two usual folders; empty entries are skipped, so the current
  // folder is not searched on their account.
  for (const auto& dir : base::Split(path ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

KilledCopy RunThisTestKilledAt(std::string_view test, std::string_view calls, const std::vector<std::string>& env) {
  KilledCopy out;
  const std::string strace = straceOnPath();
  if (strace.empty()) {
    out.failure = "strace is not installed";
    return out;
  }
  std::error_code ec;
  // Resolved in this process, because under strace the same link would name strace's own binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    out.failure = "cannot find this test binary: " + ec.message();
    return out;
  }
  // Everything the copy needs is made before the fork.
  std::vector<std::string> args = {strace,
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-e",
                                   "trace=" + std::string(calls),
                                   "-e",
                                   "inject=" + std::string(calls) + ":signal=KILL:when=1",
                                   self,
                                   "--gtest_filter=" + std::string(test)};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; e++) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  // These arrays point into the strings of `args` and `vars`, so neither vector may change from
  // here to the execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    out.failure = "fork failed";
    return out;
  }
  if (pid == 0) {
    // The copy's own test report would read as this test's.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A process descriptor becomes readable when the process ends, which gives poll a time limit
  // that a plain waitpid lacks.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    out.failure = "cannot wait for the copy with a bound: pidfd_open failed";
  } else {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 60 * 1000);
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      out.failure = std::string(test) + " still ran after a minute";
    }
  }
  // The child is reaped on the failure paths too, where it was just sent SIGKILL, so no zombie
  // stays behind; its status is then ignored.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!out.failure.empty()) return out;
  // SIGKILL is 9, so the second form is exit status 137.
  out.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  // A 127 can also come from the child's own _exit, when strace could not be executed.
  if (!out.killed && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

}  // namespace testsupport
