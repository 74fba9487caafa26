#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/run/run_dir_internal.h"
#include "qel/run/runner_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qel {
namespace {

using testsupport::Entries;

// Sets the modification time of `path` to `age` ago.
void makeOld(const std::string& path, std::chrono::seconds age) {
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= static_cast<time_t>(age.count());
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Older than the bound, as a killed run's folder is once it has lain there
// long enough.
constexpr std::chrono::seconds kLongAgo = kStaleRunDirAge + std::chrono::minutes(1);

TEST(RunDir, AFolderOfItsOwnHeldUntilTheRunEnds) {
  testsupport::TempDir tmp("run-dir-test-");
  testsupport::TempDir outside("run-dir-outside-");
  std::string path;
  {
    auto dir = RunDir::Make(tmp.path());
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(base::DirName(path), tmp.path());
    EXPECT_TRUE(base::HasPrefix(base::BaseName(path), kRunDirPrefix));
    EXPECT_EQ(testsupport::ModeOf(path), 0700u);
    ASSERT_TRUE(base::MkdirAll(base::JoinPath(path, "pkg/deep"), 0700));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(path, "pkg/agent.py"), "x", 0600));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(path, "main.py"), "x", 0600));
    // Links an agent made to what lies outside go, what they name stays.
    ASSERT_TRUE(base::WriteFile(outside.file("keep"), "k", 0600));
    ASSERT_EQ(::symlink(outside.path().c_str(), base::JoinPath(path, "out").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), base::JoinPath(path, "pkg/deep/out").c_str()), 0);
    // Another run's sweep leaves a folder that is held alone.
    removeStaleRunDirs(tmp.path());
    EXPECT_TRUE(base::IsRegularFile(base::JoinPath(path, "pkg/agent.py")));
  }
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_EQ(Entries(outside.path()), std::vector<std::string>{"keep"});

  auto missing = RunDir::Make(tmp.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "mkdir " + tmp.file("missing/qel-run-")))
      << missing.error().message();
}

TEST(RunDir, TheNextRunRemovesWhatKilledRunsLeftLongAgoAndNothingElse) {
  testsupport::TempDir tmp("run-dir-test-");
  testsupport::TempDir outside("run-dir-outside-");
  // A run that was killed long ago: its folder, with the staged agent
  // inside, held by nobody.
  const std::string killed = tmp.file(std::string(kRunDirPrefix) + "123");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(killed, "sub"), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(killed, "wrapper.py"), "w", 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(killed, "sub/x.py"), "x", 0600));
  makeOld(killed, kLongAgo);
  // Held by nobody too, but changed a minute ago: a run of an older orvel,
  // which never holds its folder, may still be starting from it.
  const std::string recent = tmp.file(std::string(kRunDirPrefix) + "124");
  ASSERT_TRUE(base::MkdirAll(recent, 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(recent, "wrapper.py"), "w", 0600));
  makeOld(recent, std::chrono::minutes(1));
  // A run still going.
  std::optional<RunDir> live(*RunDir::Make(tmp.path()));
  const std::string live_name = base::BaseName(live->path());
  // What is not a run folder of this account's: other names, a file of
  // the prefix, a link of the prefix to a folder elsewhere, another
  // account's run folder.
  ASSERT_TRUE(base::MkdirAll(tmp.file("qel-other-1"), 0700));
  ASSERT_TRUE(base::WriteFile(tmp.file(std::string(kRunDirPrefix) + "file"), "f", 0600));
  ASSERT_TRUE(base::WriteFile(outside.file("keep"), "k", 0600));
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.file(std::string(kRunDirPrefix) + "link").c_str()), 0);
  const std::string theirs = tmp.file(std::string(kRunDirPrefix) + "65534");
  ASSERT_TRUE(base::MkdirAll(theirs, 0700));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // All as old as the killed run's, so that only what they are keeps them.
  for (const char* name : {"qel-other-1", "qel-run-file", "qel-run-link", "qel-run-65534"})
    makeOld(tmp.file(name), kLongAgo);

  auto next = RunDir::Make(tmp.path());
  ASSERT_TRUE(next) << next.error().message();
  removeStaleRunDirs(tmp.path());
  const std::string next_name = base::BaseName(next->path());
  std::vector<std::string> want = {"qel-other-1",  "qel-run-124", "qel-run-65534", "qel-run-file",
                                   "qel-run-link", live_name,     next_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(tmp.path()), want);
  EXPECT_TRUE(base::IsRegularFile(outside.file("keep")));

  EXPECT_TRUE(base::IsRegularFile(base::JoinPath(recent, "wrapper.py")));

  // Once the live run has ended (and removed its own), nothing changes.
  live.reset();
  removeStaleRunDirs(tmp.path());
  std::erase(want, live_name);
  EXPECT_EQ(Entries(tmp.path()), want);

  // Once the recent one is as old as the bound, it goes too; so would a
  // held one only once nobody holds it.
  makeOld(recent, kLongAgo);
  makeOld(next->path(), kLongAgo);
  removeStaleRunDirs(tmp.path());
  std::erase(want, std::string("qel-run-124"));
  EXPECT_EQ(Entries(tmp.path()), want);
}

// Runs that start and sweep at the same moment: each gets a folder of its
// own that stays until it ends, however the sweeps fall between another
// run's making and holding of its folder.
TEST(RunDir, RunsThatStartTogetherEachKeepTheirOwn) {
  testsupport::TempDir tmp("run-dir-test-");
  std::atomic<int> failures{0}, lost{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 8; t++) {
    runs.emplace_back([&] {
      for (int i = 0; i < 150; i++) {
        auto dir = RunDir::Make(tmp.path());
        if (!dir) {
          failures++;
          continue;
        }
        removeStaleRunDirs(tmp.path());
        if (!base::IsDir(dir->path())) lost++;
      }
    });
  }
  for (auto& r : runs) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

// A sweep that found a killed run's folder and was about to take its lock
// when another run's sweep removed that folder, after which a new folder
// came under the same name: the late sweep removes nothing it did not
// check, neither a live run's folder nor another account's. The late
// sweep runs in a child stopped (under ptrace) as it enters its flock.
TEST(RunDir, ALateSweepRemovesOnlyTheFolderItChecked) {
  struct Case {
    std::string name;
    // Makes the new folder at `path`; returns what must still be there.
    std::function<std::string(const std::string& path, std::optional<int>& held)> make;
  };
  std::vector<Case> cases = {
      {"a live run's folder",
       [](const std::string& path, std::optional<int>& held) {
         EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
         int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         auto got = base::HoldNew(fd, path);
         EXPECT_TRUE(got && *got);
         held = fd;
         EXPECT_TRUE(base::WriteFile(base::JoinPath(path, "main.py"), "x", 0600));
         return base::JoinPath(path, "main.py");
       }},
      {"another account's folder",
       [](const std::string& path, std::optional<int>&) {
         testsupport::RunUnprivileged([&](const std::string&) {
           ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
           ASSERT_TRUE(base::WriteFile(base::JoinPath(path, "theirs"), "t", 0644));
         });
         return base::JoinPath(path, "theirs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("run-dir-test-");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);  // shared, as /tmp is
    const std::string stale = tmp.file(std::string(kRunDirPrefix) + "42");
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    makeOld(stale, kLongAgo);

    pid_t late = ::fork();
    ASSERT_GE(late, 0);
    if (late == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::raise(SIGSTOP);
      removeStaleRunDirs(tmp.path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(late, &status, 0), late);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, late, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    // On to the entry of its first flock: it has opened the stale folder
    // and looked at it, and holds nothing yet.
    bool at_flock = false;
    while (!at_flock) {
      ASSERT_EQ(::ptrace(PTRACE_SYSCALL, late, nullptr, nullptr), 0);
      ASSERT_EQ(::waitpid(late, &status, 0), late);
      ASSERT_TRUE(WIFSTOPPED(status)) << "the sweep ended without a flock";
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
      struct __ptrace_syscall_info info {};
      ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, late, sizeof info, &info), 0);
      at_flock = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_flock;
    }
    // Another run's sweep takes the stale folder first.
    removeStaleRunDirs(tmp.path());
    ASSERT_FALSE(base::PathExists(stale));
    std::optional<int> held;
    const std::string keep = c.make(stale, held);
    ASSERT_TRUE(base::PathExists(keep));
    // The late sweep goes on.
    ASSERT_EQ(::ptrace(PTRACE_DETACH, late, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(late, &status, 0), late);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(base::PathExists(keep)) << keep << " was removed by a sweep that never checked it";
    if (held) ::close(*held);
    (void)base::RemoveAll(stale);
  }
}

}  // namespace
}  // namespace qel
