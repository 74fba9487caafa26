// The console's key file and the page handed to browsers, in a temporary
// home folder.
#include "cmd/qel/console_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/files.h"
#include "qelconsole/core/guard.h"
#include "testsupport/env_testing.h"
#include "testsupport/home_testing.h"

namespace qelcli {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LaunchKey, KeptUntilTheFileIsDeleted) {
  testsupport::TempHome home;
  const std::string file = base::JoinPath(home.path(), kConsoleKeyFile);
  launchKey first = takeLaunchKey();
  EXPECT_EQ(first.file, file);
  EXPECT_EQ(first.key.size(), 64u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(takeLaunchKey().key, first.key);
  // A file someone made readable is the owner's again; its key stays.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(takeLaunchKey().key, first.key);
  EXPECT_EQ(modeOf(file), 0600u);
  // Deleted: a new key, in a new file.
  ASSERT_TRUE(base::RemoveAll(file));
  launchKey next = takeLaunchKey();
  EXPECT_NE(next.key, first.key);
  EXPECT_EQ(base::ReadFile(file).value(), next.key + "\n");
  // Damaged: replaced by a new key.
  ASSERT_TRUE(base::WriteFile(file, "not a key\n", 0600));
  launchKey repaired = takeLaunchKey();
  EXPECT_EQ(repaired.key.size(), 64u);
  EXPECT_EQ(base::ReadFile(file).value(), repaired.key + "\n");
  // Nothing but the key file is left behind.
  EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "console-open-x.html")));
}

TEST(LaunchKey, HandedOverKeyFillsOnlyAMissingFile) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  const std::string handed(64, 'c');
  env.Set(kConsoleKeyEnv, handed);
  launchKey k = takeLaunchKey();
  EXPECT_EQ(k.key, handed);
  EXPECT_EQ(std::getenv(kConsoleKeyEnv), nullptr);
  // The file's key wins over a handed one.
  env.Set(kConsoleKeyEnv, std::string(64, 'd'));
  EXPECT_EQ(takeLaunchKey().key, handed);
  EXPECT_EQ(std::getenv(kConsoleKeyEnv), nullptr);
}

TEST(LaunchKey, LinksUseTheBrowserHostName) {
  launchKey k{std::string(64, 'a'), ""};
  EXPECT_EQ(browserURL(7777, k), "http://" + qelconsole::browserHost(k.key) + ":7777");
  EXPECT_EQ(openingLink(browserURL(7777, k), k), browserURL(7777, k) + "/?key=" + k.key);
}

TEST(OpeningPage, OwnerOnlyAndSendsTheBrowserOn) {
  testsupport::TempHome home;
  const std::string link = "http://kabc.localhost:7777/?key=" + std::string(64, 'e');
  auto page = openingPage::Write(link);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->path().starts_with(home.path() + "/console-open-")) << page->path();
  EXPECT_TRUE(page->path().ends_with(".html"));
  EXPECT_EQ(page->url(), "file://" + page->path());
  EXPECT_EQ(page->url().find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(modeOf(page->path()), 0600u);
  EXPECT_EQ(modeOf(home.path()), 0700u);
  std::string html = base::ReadFile(page->path()).value();
  EXPECT_NE(html.find("content=\"0;url=" + link + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("name=\"referrer\" content=\"no-referrer\""), std::string::npos) << html;
  auto other = openingPage::Write(link);
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), page->path());
  page->remove();
  page->remove();
  EXPECT_FALSE(base::PathExists(page->path()));
  EXPECT_TRUE(base::PathExists(other->path()));

  // One left by a launch that was killed: gone at the next page once it
  // is old; a recent one (another launch's, about to be read) stays.
  const std::string stale = base::JoinPath(home.path(), "console-open-0000.html");
  ASSERT_TRUE(base::WriteFile(stale, "x", 0600));
  struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  ASSERT_TRUE(openingPage::Write(link));
  EXPECT_FALSE(base::PathExists(stale));
  EXPECT_TRUE(base::PathExists(other->path()));
}

}  // namespace
}  // namespace qelcli
