#include "testsupport/unprivileged_testing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/files.h"
#include "testsupport/files_testing.h"

namespace testsupport {

namespace {

// Each failure goes to the parent as one record: its text, then a NUL.
void sendRecord(int fd, const std::string& text) {
  std::string rec = text;
  rec.push_back('\0');
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void runChild(int fd, const std::function<void(const std::string&)>& body, const std::string& dir) {
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedID) != 0 || ::setuid(kUnprivilegedID) != 0) {
      sendRecord(fd, fmt::format("could not drop root: {}", std::strerror(errno)));
      ::_exit(2);
    }
    if (::geteuid() == 0 || ::getegid() == 0 || ::setuid(0) == 0) {
      sendRecord(fd, "still root after dropping it");
      ::_exit(2);
    }
  }
  // Every assertion of the child lands here and goes to the parent, which
  // reports it: the child's threads through the global reporter, this
  // thread through its own (which a reporter that the parent had in place
  // for its thread when it forked would otherwise take).
  ::testing::TestPartResultArray results;
  std::string thrown;
  {
    ::testing::ScopedFakeTestPartResultReporter all(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                    &results);
    ::testing::ScopedFakeTestPartResultReporter mine(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    try {
      body(dir);
    } catch (const std::exception& e) {
      thrown = fmt::format("the unprivileged body threw: {}", e.what());
    } catch (...) {
      thrown = "the unprivileged body threw";
    }
  }
  bool failed = !thrown.empty();
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    sendRecord(fd, fmt::format("{}:{}: {}", r.file_name() ? r.file_name() : "?", r.line_number(), r.message()));
  }
  if (!thrown.empty()) sendRecord(fd, thrown);
  ::_exit(failed ? 1 : 0);
}

}  // namespace

void RunUnprivileged(const std::function<void(const std::string& dir)>& body, int bound_seconds) {
  TempDir scratch("orvel-unprivileged-");
  std::string dir = base::JoinPath(scratch.path(), "work");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  if (::geteuid() == 0) {
    // The child must reach its folder: through the scratch folder (root's,
    // 0700, opened to others for passing only) into a folder of its own.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(dir.c_str(), kUnprivilegedID, kUnprivilegedID), 0) << std::strerror(errno);
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    runChild(fds[1], body, dir);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    FAIL() << "fork: " << std::strerror(errno);
  }

  std::string got;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child has ended (or closed its end)
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<std::string> failures;
  for (size_t start = 0; start < got.size();) {
    size_t end = got.find('\0', start);
    if (end == std::string::npos) end = got.size();
    failures.push_back(got.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& f : failures) ADD_FAILURE() << "in the unprivileged child: " << f;
  if (timedOut) {
    ADD_FAILURE() << "the unprivileged child did not end within " << bound_seconds << " s";
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the unprivileged child died of signal " << WTERMSIG(status);
  } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && failures.empty())) {
    ADD_FAILURE() << "the unprivileged child failed with status " << status;
  }
}

}  // namespace testsupport
