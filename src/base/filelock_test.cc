#include "base/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace base {
namespace {

TEST(FileLock, ExcludesOtherHoldersOfTheFileAndReleasesOnDestruction) {
  testsupport::TempDir dir("filelock-test-");
  std::string path = dir.path() + "/x.lock";
  std::atomic<bool> second_held{false};
  auto first = FileLock::Acquire(nullptr, path);
  ASSERT_TRUE(first) << first.error().message();
  std::thread t([&] {
    // A second open of the file is its own holder, even in this process.
    auto second = FileLock::Acquire(nullptr, path);
    ASSERT_TRUE(second);
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);
  { auto release = std::move(*first); }
  t.join();
  EXPECT_TRUE(second_held);
}

// Turned shared, the lock lets other shared holders in beside it and still
// keeps an exclusive taker out, until it goes.
TEST(FileLock, ShareLetsOtherSharersInAndKeepsExclusiveTakersOut) {
  testsupport::TempDir dir("filelock-test-");
  std::string path = dir.path() + "/x.lock";
  auto lock = FileLock::Acquire(nullptr, path);
  ASSERT_TRUE(lock) << lock.error().message();
  int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
  ASSERT_TRUE(lock->Share(Context::Background(), path));
  EXPECT_TRUE(lock->StillAt(path));
  EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  { auto release = std::move(*lock); }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(FileLock, RefusesALinkAndReleasesTheMutexOnFailure) {
  testsupport::TempDir dir("filelock-test-");
  ASSERT_EQ(::symlink("/etc/passwd", (dir.path() + "/l.lock").c_str()), 0);
  std::mutex mu;
  auto lock = FileLock::Acquire(&mu, dir.path() + "/l.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "open " + dir.path() + "/l.lock: too many levels of symbolic links");
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(RemoveUnheld, TakesWhatNobodyHoldsAndTheMakerNotices) {
  testsupport::TempDir tmp("filelock-test-");
  testsupport::TempDir outside("filelock-outside-");
  auto made = [&](const std::string& name) {
    EXPECT_TRUE(WriteFile(tmp.file(name), "data", 0600));
    return ::open(tmp.file(name).c_str(), O_RDONLY | O_CLOEXEC);
  };
  int held_fd = made(".stage-held");
  auto held = HoldNew(held_fd, tmp.file(".stage-held"));
  ASSERT_TRUE(held && *held);
  int left_fd = made(".stage-left");  // a maker that was killed before it held it
  ::close(left_fd);
  ASSERT_TRUE(WriteFile(tmp.file("other"), "keep", 0600));
  ASSERT_TRUE(WriteFile(outside.file(".stage-target"), "keep", 0600));
  ASSERT_EQ(::symlink(outside.file(".stage-target").c_str(), tmp.file(".stage-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.file(".stage-fifo").c_str(), 0600), 0);  // must not hold the sweep at its open
  ASSERT_TRUE(WriteFile(tmp.file(".stage-theirs"), "x", 0600));
  ASSERT_EQ(::chown(tmp.file(".stage-theirs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFile(tmp.file(".stage-"), "the bare prefix", 0600));
  ASSERT_TRUE(MkdirAll(tmp.file(".stage-folder"), 0700));  // not the kind asked for

  // A maker that opened its file but had not held it yet when the sweep
  // came: it learns the file is gone and makes another.
  int late_fd = made(".stage-late");
  RemoveUnheld(tmp.path(), ".stage-", HeldKind::kFiles);
  auto late = HoldNew(late_fd, tmp.file(".stage-late"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  ::close(late_fd);

  EXPECT_EQ(testsupport::Entries(tmp.path()),
            (std::vector<std::string>{".stage-", ".stage-fifo", ".stage-folder", ".stage-held", ".stage-link",
                                      ".stage-theirs", "other"}));
  EXPECT_TRUE(IsRegularFile(outside.file(".stage-target")));
  ::close(held_fd);  // its holder is gone: the next sweep takes it
  RemoveUnheld(tmp.path(), ".stage-", HeldKind::kFiles);
  EXPECT_FALSE(PathExists(tmp.file(".stage-held")));
}

// A shared folder where another account keeps many names under the
// prefix: a call looks at no more than its limits, passes the others'
// entries by, and later calls reach every leftover of this account's.
TEST(RemoveUnheld, ManyNamesAreLookedAtInBoundedSamplesThatReachEveryLeftover) {
  testsupport::TempDir tmp("filelock-test-");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);  // shared, as /tmp is
  const std::string dir = tmp.path();
  testsupport::RunUnprivileged([&](const std::string&) {
    for (int i = 0; i < 200; i++) ASSERT_TRUE(WriteFile(dir + "/.stage-t" + std::to_string(i), "t", 0600));
  });
  for (int i = 0; i < 10; i++) ASSERT_TRUE(WriteFile(tmp.file(".stage-o" + std::to_string(i)), "left", 0600));
  const UnheldLimits limits{.looked = 20, .opened = 2};
  int calls = 0;
  auto mine = [&] {
    size_t n = 0;
    for (const auto& e : testsupport::Entries(dir)) n += e.starts_with(".stage-o") ? 1 : 0;
    return n;
  };
  for (; mine() > 0 && calls < 1000; calls++) {
    size_t before = mine();
    EXPECT_EQ(RemoveUnheld(dir, ".stage-", HeldKind::kFiles, limits), 200 + before);
  }
  EXPECT_EQ(mine(), 0u) << "after " << calls << " calls";
  EXPECT_GE(calls, 5);                                // at most two opened at a call
  EXPECT_EQ(testsupport::Entries(dir).size(), 200u);  // the other account's, all kept
}

}  // namespace
}  // namespace base
