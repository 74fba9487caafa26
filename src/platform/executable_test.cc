/*
 * Checks the path the program reports for itself and the removal of the ".old" file beside an
 * executable. The path is remembered for the life of the process, so the rename case needs a
 * process of its own. KeepsThePathItStartedWith copies this program, starts the copy with a filter
 * and an environment variable that let RenamedWhileRunning go ahead, and looks for both paths in
 * its output.
 */
#include "platform/executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "platform/process.h"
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
  // This name begins with the ".old" one, so a clean-up that matched by prefix would delete it
  // too.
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

// Run only inside a copy of this program that KeepsThePathItStartedWith
// starts: asks for the path, renames its own file as an update does, and
// prints what it is told before and after.
TEST(ExecutablePath, RenamedWhileRunning) {
  // In an ordinary run the variable is unset and this skips, since the rename would move the real
  // test program away.
  if (!std::getenv("ORVEL_RENAME_SELF")) GTEST_SKIP() << "runs inside KeepsThePathItStartedWith";
  auto before = ExecutablePath();
  ASSERT_TRUE(before);
  ASSERT_EQ(::rename(before->c_str(), (*before + ".old").c_str()), 0);
  // /proc/self/exe now names the ".old" file, so only the answer kept from the first call still
  // gives the old path.
  auto after = ExecutablePath();
  ASSERT_TRUE(after);
  std::printf("before=%s\nafter=%s\n", before->c_str(), after->c_str());
}

TEST(ExecutablePath, KeepsThePathItStartedWith) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  testsupport::TempDir dir("platform-exe-");
  const std::string copy = dir.file("orvel");
  auto bytes = base::ReadFile(*self);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(base::WriteFile(copy, *bytes, 0755));

  ProcessSpec spec;
  spec.program = copy;
  spec.args = {"--gtest_filter=ExecutablePath.RenamedWhileRunning"};
  std::vector<std::string> env = CurrentEnviron();
  env.emplace_back(std::string_view("ORVEL_RENAME_SELF=1"));
  spec.env = std::move(env);
  spec.pipe_stderr = false;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  std::string out =
      testsupport::ReadStream([&](char* buf, size_t n) { return (*p)->ReadOutput((*p)->stdout_fd(), buf, n); });
  ASSERT_TRUE((*p)->Wait()) << out;
  // A child that skipped or failed before its printf gives neither path, so this also proves that
  // the rename took place.
  EXPECT_NE(out.find("before=" + copy + "\nafter=" + copy + "\n"), std::string::npos) << out;
  EXPECT_TRUE(base::PathExists(copy + ".old"));
}

}  // namespace
}  // namespace platform
