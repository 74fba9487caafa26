#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "qel/run/run_dir_internal.h"
#include "qel/run/runner_internal.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

using testsupport::Entries;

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

TEST(RunDir, TheNextRunRemovesWhatKilledRunsLeftAndNothingElse) {
  testsupport::TempDir tmp("run-dir-test-");
  testsupport::TempDir outside("run-dir-outside-");
  // A run that was killed: its folder, with the staged agent inside, held
  // by nobody.
  const std::string killed = tmp.file(std::string(kRunDirPrefix) + "123");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(killed, "sub"), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(killed, "wrapper.py"), "w", 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(killed, "sub/x.py"), "x", 0600));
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

  auto next = RunDir::Make(tmp.path());
  ASSERT_TRUE(next) << next.error().message();
  removeStaleRunDirs(tmp.path());
  const std::string next_name = base::BaseName(next->path());
  std::vector<std::string> want = {"qel-other-1",  "qel-run-65534", "qel-run-file",
                                   "qel-run-link", live_name,       next_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(tmp.path()), want);
  EXPECT_TRUE(base::IsRegularFile(outside.file("keep")));

  // Once the live run has ended (and removed its own), nothing changes.
  live.reset();
  removeStaleRunDirs(tmp.path());
  std::erase(want, live_name);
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

}  // namespace
}  // namespace qel
