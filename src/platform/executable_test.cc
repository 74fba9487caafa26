#include "platform/executable.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(base::BaseName(*exe), "platform_test");
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(base::IsRegularFile(*exe));
}

TEST(CleanupOldBinary, RemovesTheReplacedExecutableOnly) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  std::string old = *exe + ".old";
  std::string other = *exe + ".older";
  ASSERT_TRUE(base::WriteFile(old, "previous build", 0700));
  ASSERT_TRUE(base::WriteFile(other, "keep", 0600));
  CleanupOldBinary();
  EXPECT_FALSE(base::PathExists(old));
  EXPECT_TRUE(base::PathExists(*exe));
  EXPECT_TRUE(base::PathExists(other));
  ::unlink(other.c_str());
  // Nothing to remove is no failure.
  CleanupOldBinary();

  // Any executable path: only its ".old" goes.
  testsupport::TempDir dir("platform-exe-");
  std::string bin = dir.file("orvel");
  ASSERT_TRUE(base::WriteFile(bin, "current", 0755));
  ASSERT_TRUE(base::WriteFile(bin + ".old", "previous", 0755));
  CleanupOldBinary(bin);
  EXPECT_FALSE(base::PathExists(bin + ".old"));
  EXPECT_TRUE(base::PathExists(bin));
  CleanupOldBinary(dir.file("missing/orvel"));
}

}  // namespace
}  // namespace platform
