/*
 * Checks that the cleanup of a replaced executable deletes the file named like the running program
 * plus ".old" and leaves the program itself and a file with a longer, similar name alone.
 */
#include "cmd/qel/dispatch.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include "base/files.h"

namespace qelcli {
namespace {

std::string selfPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string takes its length from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(CleanupOldBinary, RemovesTheReplacedExecutableOnly) {
  std::string exe = selfPath();
  ASSERT_FALSE(exe.empty());
  std::string old = exe + ".old";
  std::string other = exe + ".older";
  ASSERT_TRUE(base::WriteFile(old, "previous build", 0700));
  ASSERT_TRUE(base::WriteFile(other, "keep", 0600));
  cleanupOldBinary();
  EXPECT_FALSE(base::PathExists(old));
  EXPECT_TRUE(base::PathExists(exe));
  EXPECT_TRUE(base::PathExists(other));
  ::unlink(other.c_str());
  // Nothing to remove is no failure.
  cleanupOldBinary();
}

}  // namespace
}  // namespace qelcli
