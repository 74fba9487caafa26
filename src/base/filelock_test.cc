#include "base/filelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "testsupport/files_testing.h"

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

}  // namespace
}  // namespace base
