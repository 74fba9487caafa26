// The console's key file and the page handed to browsers, in a temporary
// home folder.
#include "cmd/qel/console_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "base/files.h"
#include "qelconsole/core/http/guard.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

// The launch key where the home folder is sound.
launchKey take(std::FILE* err) {
  auto k = takeLaunchKey(err);
  EXPECT_TRUE(k) << k.error().message();
  return k ? std::move(*k) : launchKey{};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LaunchKey, KeptUntilTheFileIsDeleted) {
  testsupport::TempHome home;
  const std::string file = base::JoinPath(home.path(), kConsoleKeyFile);
  launchKey first = take(stderr);
  EXPECT_EQ(first.file, file);
  EXPECT_EQ(first.key.size(), 64u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(take(stderr).key, first.key);
  // A file someone made readable is the owner's again; its key stays.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(take(stderr).key, first.key);
  EXPECT_EQ(modeOf(file), 0600u);
  // Deleted: a new key, in a new file.
  ASSERT_TRUE(base::RemoveAll(file));
  launchKey next = take(stderr);
  EXPECT_NE(next.key, first.key);
  EXPECT_EQ(base::ReadFile(file).value(), next.key + "\n");
  // Damaged: replaced by a new key.
  ASSERT_TRUE(base::WriteFile(file, "not a key\n", 0600));
  launchKey repaired = take(stderr);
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
  launchKey k = take(stderr);
  EXPECT_EQ(k.key, handed);
  EXPECT_EQ(std::getenv(kConsoleKeyEnv), nullptr);
  // The file's key wins over a handed one.
  env.Set(kConsoleKeyEnv, std::string(64, 'd'));
  EXPECT_EQ(take(stderr).key, handed);
  EXPECT_EQ(std::getenv(kConsoleKeyEnv), nullptr);
}

// Where the key file is not a regular file of this account, it is never
// used: a link to a file of known key, a folder, a file another account
// owns (as another account would plant it in a home folder it can write).
// Each is moved aside, said in one line, and a new key made.
TEST(LaunchKey, AFileNotOfThisAccountIsNeverAdopted) {
  const std::string planted(64, 'f');
  struct Case {
    const char* name;
    std::function<void(const std::string& file, const std::string& dir)> plant;
    const char* said;
  };
  const Case cases[] = {
      {"link",
       [&](const std::string& file, const std::string& dir) {
         std::string target = base::JoinPath(dir, "elsewhere");
         ASSERT_TRUE(base::WriteFile(target, planted + "\n", 0600));
         ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
       },
       "is a symbolic link"},
      {"another account's file",
       [&](const std::string& file, const std::string&) {
         ASSERT_TRUE(base::WriteFile(file, planted + "\n", 0600));
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         } else {
           GTEST_SKIP() << "needs root to give a file to another account";
         }
       },
       "is owned by uid 65534"},
      {"folder", [&](const std::string& file, const std::string&) { ASSERT_TRUE(base::MkdirAll(file, 0700)); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::TempDir dir;
    const std::string file = base::JoinPath(home.path(), kConsoleKeyFile);
    c.plant(file, dir.path());
    if (::testing::Test::IsSkipped()) return;
    qel::testing::CapturedFile err;
    launchKey k = take(err.get());
    EXPECT_NE(k.key, planted);
    EXPECT_EQ(k.key.size(), 64u);
    EXPECT_EQ(k.file, file);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(base::ReadFile(file).value(), k.key + "\n");
    // One line names the file, what it is and where it went.
    const std::string said = err.text();
    EXPECT_NE(said.find(file + " " + c.said), std::string::npos) << said;
    EXPECT_NE(said.find("moved it to " + file + ".refused-"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // The planted one is kept aside, untouched, for its owner to look at.
    const size_t at = said.find("moved it to ") + 12;
    const std::string aside = said.substr(at, said.find(' ', at) - at);
    EXPECT_TRUE(base::PathExists(aside)) << aside;
    // The next launch takes the new key without a word.
    qel::testing::CapturedFile quiet;
    EXPECT_EQ(take(quiet.get()).key, k.key);
    EXPECT_EQ(quiet.text(), "");
  }
}

// A home folder that another account can change, or one reached through
// a folder it can change, is refused at start with the command that mends
// it; nothing in it is read or written, and once mended it works again.
TEST(LaunchKey, AHomeFolderOthersCanChangeIsRefused) {
  testsupport::TempHome home("home");
  qel::testing::CapturedFile quiet;
  const launchKey first = take(quiet.get());
  EXPECT_EQ(quiet.text(), "");
  struct Case {
    std::string folder;
    mode_t mode;
    std::string says;
  } cases[] = {
      {home.path(), 0770,
       home.path() +
           " is owned by root with mode 0770, so other accounts can change what orvel "
           "runs and reads — make it yours alone: run `chmod go-w " +
           home.path() + "`"},
      {home.path(), 0757, "mode 0757, so other accounts can change"},
      {home.path(), 01777,
       "mode 1777, so other accounts can change what orvel runs and reads — it is a folder every "
       "account shares: set QEL_HOME to a folder of your own"},
      {home.root(), 0777,
       "qel: the home folder " + home.path() + " is not safe to use: " + home.root() +
           " is owned by root with mode 0777"},
  };
  const auto before = testsupport::Snapshot(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.mode));
    if (::geteuid() != 0) GTEST_SKIP() << "the texts name root as the owner";
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    qel::testing::CapturedFile err;
    auto refused = takeLaunchKey(err.get());
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.says), std::string::npos) << refused.error().message();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(testsupport::Snapshot(home.path()), before);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  auto refused = takeLaunchKey(quiet.get());
  ASSERT_EQ(::chown(home.path().c_str(), 0, 0), 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(home.path() +
                                           " is owned by nobody (uid 65534) with mode 0700, so that "
                                           "account can change what orvel runs and reads — it must be yours or "
                                           "root's: run `chown root " +
                                           home.path() + "`, or set QEL_HOME to a folder of your own"),
            std::string::npos)
      << refused.error().message();
  // Mended: the same key as before.
  EXPECT_EQ(take(quiet.get()).key, first.key);
  EXPECT_EQ(quiet.text(), "");
}

// The browser session is the launch's own: new at every start, unless a
// relaunching predecessor handed its own over (taken out of the
// environment at once); a damaged hand-over is a new session.
TEST(LaunchKey, TheBrowserSessionIsTheLaunchs) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  launchKey a = take(stderr), b = take(stderr);
  EXPECT_EQ(a.key, b.key);
  EXPECT_NE(a.browser.host, b.browser.host);
  EXPECT_NE(a.browser.cookie, b.browser.cookie);
  EXPECT_NE(a.browser.ticket, b.browser.ticket);
  for (const std::string* v : {&a.browser.host, &a.browser.cookie, &a.browser.ticket, &a.browser.window_ticket}) {
    EXPECT_EQ(v->find(a.key.substr(0, 8)), std::string::npos) << *v;
  }
  handOverLaunchKey(a);
  launchKey next = take(stderr);
  EXPECT_EQ(std::getenv(kConsoleBrowserEnv), nullptr);
  EXPECT_EQ(std::getenv(kConsoleKeyEnv), nullptr);
  EXPECT_EQ(qelconsole::BrowserSessionText(next.browser), qelconsole::BrowserSessionText(a.browser));
  env.Set(kConsoleBrowserEnv, "k00.localhost " + a.browser.cookie + " " + a.browser.ticket + " x");
  launchKey fresh = take(stderr);
  EXPECT_EQ(std::getenv(kConsoleBrowserEnv), nullptr);
  EXPECT_NE(fresh.browser.cookie, a.browser.cookie);
}

TEST(LaunchKey, LinksCarryATicketNeverTheKey) {
  launchKey k{std::string(64, 'a'), "", qelconsole::NewBrowserSession()};
  EXPECT_EQ(browserURL(7777, k), "http://" + k.browser.host + ":7777");
  EXPECT_EQ(openingLink(browserURL(7777, k), k), browserURL(7777, k) + "/?ticket=" + k.browser.ticket);
  EXPECT_EQ(windowLink("http://127.0.0.1:7777", k), "http://127.0.0.1:7777/?ticket=" + k.browser.window_ticket);
}

TEST(OpeningPage, OwnerOnlyAndPostsTheTicket) {
  testsupport::TempHome home;
  const std::string url = "http://kabc.localhost:7777", ticket(64, 'e');
  auto page = openingPage::Write(url, ticket);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->path().starts_with(home.path() + "/console-open-")) << page->path();
  EXPECT_TRUE(page->path().ends_with(".html"));
  EXPECT_EQ(page->url(), "file://" + page->path());
  EXPECT_EQ(page->url().find(ticket), std::string::npos);
  EXPECT_EQ(modeOf(page->path()), 0600u);
  EXPECT_EQ(modeOf(home.path()), 0700u);
  std::string html = base::ReadFile(page->path()).value();
  EXPECT_NE(html.find("<form id=\"open\" method=\"post\" action=\"" + url + "/open\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"ticket\" value=\"" + ticket + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<script src=\"" + url + "/static/open.js\"></script>"), std::string::npos) << html;
  EXPECT_NE(html.find("name=\"referrer\" content=\"no-referrer\""), std::string::npos) << html;
  // The ticket goes in no address: no refresh, no link carries it.
  EXPECT_EQ(html.find("refresh"), std::string::npos) << html;
  EXPECT_EQ(html.find("?ticket"), std::string::npos) << html;
  auto other = openingPage::Write(url, ticket);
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
  ASSERT_TRUE(openingPage::Write(url, ticket));
  EXPECT_FALSE(base::PathExists(stale));
  EXPECT_TRUE(base::PathExists(other->path()));
}

}  // namespace
}  // namespace qelcli
