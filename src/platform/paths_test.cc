#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

TEST(UserDataAndConfigDir, AbsoluteVariableElseTheProfileFolder) {
  testsupport::TempDir dir("paths-test-");
  struct Case {
    std::optional<std::string> value;
    std::string wantData, wantConfig;
  } cases[] = {
      {std::nullopt, dir.file(".local/share"), dir.file(".config")},
      {"", dir.file(".local/share"), dir.file(".config")},
      // The base-directory rules ignore a relative value.
      {"relative/dir", dir.file(".local/share"), dir.file(".config")},
      {dir.file("xdg//mine/"), dir.file("xdg/mine"), dir.file("xdg/mine")},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env;
    env.Set("HOME", dir.path());
    env.Set("XDG_DATA_HOME", c.value);
    env.Set("XDG_CONFIG_HOME", c.value);
    auto data = UserDataDir();
    auto config = UserConfigDir();
    ASSERT_TRUE(data && config) << c.value.value_or("<unset>");
    EXPECT_EQ(*data, c.wantData) << c.value.value_or("<unset>");
    EXPECT_EQ(*config, c.wantConfig) << c.value.value_or("<unset>");
  }
}

// A relative TMPDIR names a folder under the current one, and settling it
// writes that whole path into the environment children inherit.
TEST(TempDir, RelativeSettingIsMadeAbsolute) {
  testsupport::TempDir dir("paths-test-");
  auto cwd = base::AbsPath(".");
  ASSERT_TRUE(cwd);
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {dir.path(), dir.path()},
      {"tmp", base::JoinPath(*cwd, "tmp")},
      {"./a/../b/", base::JoinPath(*cwd, "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testsupport::ScopedEnv env;
    env.Set("TMPDIR", c.value);
    EXPECT_EQ(TempDir(), c.want);
    SettleTempDir();
    const char* now = std::getenv("TMPDIR");
    if (c.value && !c.value->empty()) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(std::string(now), c.value->front() == '/' ? *c.value : c.want);
    }
  }
}

// A private runtime folder is taken only when TMPDIR does not decide and
// it is this account's own, absolute and closed to everyone else.
TEST(PrivateTempDir, TheRuntimeFolderWhenItIsPrivateElseTheTemporaryOne) {
  testsupport::TempDir dir("paths-test-");
  const std::string mine = dir.file("run/user");
  const std::string open = dir.file("open");
  const std::string group = dir.file("group");
  const std::string theirs = dir.file("theirs");
  const std::string file = dir.file("file");
  for (const auto& [path, mode] : {std::pair{mine, 0700}, {open, 0755}, {group, 0710}, {theirs, 0700}}) {
    ASSERT_TRUE(base::MkdirAll(path, 0700));
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_TRUE(base::WriteFile(file, "", 0700));
  // Another account's folder: made so here as root; where the tests do not
  // run as root that row cannot be made and says so.
  const bool others = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
  struct Case {
    std::optional<std::string> tmpdir, runtime;
    std::string want;
  } cases[] = {
      {std::nullopt, mine, mine},
      {"", mine, mine},
      {dir.file("tmp"), mine, dir.file("tmp")},
      {std::nullopt, std::nullopt, "/tmp"},
      {std::nullopt, "", "/tmp"},
      {std::nullopt, "run/user", "/tmp"},  // relative
      {std::nullopt, open, "/tmp"},
      {std::nullopt, group, "/tmp"},
      {std::nullopt, file, "/tmp"},
      {std::nullopt, dir.file("missing"), "/tmp"},
      {std::nullopt, theirs, others ? "/tmp" : theirs},
  };
  if (!others) std::fprintf(stderr, "not root: the row of another account's folder is not checked\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("<unset>") + " with TMPDIR " + c.tmpdir.value_or("<unset>"));
    testsupport::ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(PrivateTempDir(), c.want);
  }
}

TEST(UserDesktopDir, AsTheUserDirsSayOrTheDesktopFolder) {
  testsupport::TempDir dir("paths-test-");
  const std::string config = dir.file("config");
  ASSERT_TRUE(base::MkdirAll(config, 0700));
  testsupport::ScopedEnv env;
  env.Set("HOME", dir.path());
  env.Set("XDG_CONFIG_HOME", config);
  struct Case {
    std::string userDirs;  // user-dirs.dirs; empty: no such file
    std::string want;
  } cases[] = {
      {"", dir.file("Desktop")},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", dir.file("Schreibtisch")},
      // A user without a desktop folder points it at the profile folder.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
      {"XDG_DESKTOP_DIR=\"relative\"\n", ""},
  };
  for (const auto& c : cases) {
    const std::string file = base::JoinPath(config, "user-dirs.dirs");
    (void)base::RemoveAll(file);
    if (!c.userDirs.empty()) {
      ASSERT_TRUE(base::WriteFile(file, c.userDirs, 0600));
    }
    EXPECT_EQ(UserDesktopDir(), c.want) << c.userDirs;
  }

  // Without the tool the usual folder is meant.
  (void)base::RemoveAll(base::JoinPath(config, "user-dirs.dirs"));
  env.Set("PATH", dir.file("no-tools-here"));
  EXPECT_EQ(UserDesktopDir(), dir.file("Desktop"));
}

}  // namespace
}  // namespace platform
