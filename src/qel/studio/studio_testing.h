// A fixture for the Studio tests: a fresh home folder per test (QEL_HOME,
// "home" in a temporary folder) and helpers that make agent folders; with
// the Studio's own pieces (studio_internal.h) for tests that set up its
// files by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel::studiotest {

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = StudioRoot();
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }

  // Writes the scaffold of agent `name` into `dir` (made with parents).
  static void makeAgent(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value()) << dir;
    for (const auto& [file, text] : agentspec::Scaffold(name, "3.12", "", ""))
      ASSERT_TRUE(base::WriteFile(dir + "/" + file, text, 0644).has_value()) << file;
  }

  static void put(const std::string& path, std::string_view text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteFile(path, text, mode).has_value()) << path;
  }

  std::string indexPath() const { return root_ + "/.opened.json"; }

  testsupport::TempHome tempHome_{"home"};
  std::string tmp_ = tempHome_.root(), home_ = tempHome_.path(), root_;
};

// The names in `dir` that begin with `prefix`.
inline std::vector<std::string> namesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

// Runs one Studio operation in a copy of this test binary under strace,
// killed on entering its first rename: where a write has made its
// temporary file and not yet put it in place. The copy runs the test
// StudioKilledChild.Run with the operation and its arguments in
// STUDIO_KILLED_OP, STUDIO_KILLED_ARG and STUDIO_KILLED_ARG2, and the
// environment (QEL_HOME among it) of this process. Fails when strace is
// missing, when the copy ends in any other way (it made no rename), or when
// it is still running after a minute.
inline ::testing::AssertionResult killedAtRename(const std::string& op, const std::string& arg,
                                                 const std::string& arg2 = "") {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) return ::testing::AssertionFailure() << "strace is not installed";
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return ::testing::AssertionFailure() << "cannot find this test binary: " << ec.message();
  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    // The copy's own test report would read as this test's.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::setenv("STUDIO_KILLED_OP", op.c_str(), 1);
    ::setenv("STUDIO_KILLED_ARG", arg.c_str(), 1);
    ::setenv("STUDIO_KILLED_ARG2", arg2.c_str(), 1);
    const std::string filter = "--gtest_filter=StudioKilledChild.Run";
    ::execl(strace, strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
            "inject=rename,renameat,renameat2:signal=KILL:when=1", self.c_str(), filter.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0) return ::testing::AssertionFailure() << "waitpid failed";
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ::testing::AssertionFailure() << op << " still ran after a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // strace ends as its tracee did: by the same signal, or with 128 + it.
  bool killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  if (!killed) return ::testing::AssertionFailure() << op << " was not killed at a rename (status " << status << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace qel::studiotest
