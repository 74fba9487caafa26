/*
 * Checks the install place against a temporary home folder, and the file comparison against real
 * links, copies and missing names.
 */
#include "platform/user_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

TEST(UserInstallLocation, TheNamedFolderInTheUserDataFolder) {
  testsupport::TempDir dir("install-test-");
  testsupport::ScopedEnv env;
  env.Set("HOME", dir.path());
  // Unset, so the path falls back to .local/share under HOME; an inherited value would take
  // precedence, as the second half shows.
  env.Set("XDG_DATA_HOME", std::nullopt);
  auto got = UserInstallLocation("orvel-store");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->folder, dir.file(".local/share/orvel-store"));
  EXPECT_EQ(got->executable, dir.file(".local/share/orvel-store/orvel-store"));

  env.Set("XDG_DATA_HOME", dir.file("data"));
  got = UserInstallLocation("orvel-store");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->executable, dir.file("data/orvel-store/orvel-store"));
  // The lookup only joins names, so the folder it returned must still be absent.
  EXPECT_FALSE(base::PathExists(got->folder));
}

TEST(SameFile, ByIdentityNotByName) {
  testsupport::TempDir dir("install-test-");
  const std::string file = dir.file("prog");
  ASSERT_TRUE(base::WriteFile(file, "x", 0755));
  ASSERT_TRUE(base::WriteFile(dir.file("copy"), "x", 0755));
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), dir.file("hard").c_str()), 0);
  // The case that goes through sub/.. needs this folder, since the system walks into sub before
  // stepping back.
  ASSERT_TRUE(base::MkdirAll(dir.file("sub"), 0700));

  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {file, true},
      {dir.path() + "//./sub/../prog", true},
      {dir.file("link"), true},
      {dir.file("hard"), true},
      {dir.file("copy"), false},  // the same bytes are another file
      {dir.file("PROG"), false},  // letter case names another file here
      {dir.file("missing"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameFile(file, c.other), c.same) << c.other;
    // Both orders are tried, so a missing file is met once as the second argument and once as the
    // first.
    EXPECT_EQ(SameFile(c.other, file), c.same) << c.other;
  }
}

}  // namespace
}  // namespace platform
