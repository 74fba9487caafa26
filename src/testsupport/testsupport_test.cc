/*
 * Checks the test helpers themselves: environment variables put back, temporary homes, file
 * listings and snapshots, and bodies run in a forked child without root. The scope-bound helpers
 * are used in an inner block, and what they leave behind is checked after it closes. The tests of
 * the forked child provoke failures on purpose and catch them in the parent, so a failure that
 * gets lost on the way fails the test here.
 */
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace testsupport {
namespace {

// Keeps an unset variable (nullopt) apart from one set to "", and copies the value, since a later
// setenv may invalidate what getenv returned.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, PutsEveryVariableBackAsItWas) {
  ::setenv("TS_SET", "before", 1);
  ::unsetenv("TS_UNSET");
  {
    ScopedEnv e;
    e.Set("TS_SET", "one");
    e.Set("TS_SET", "two");  // changed twice: the first old value comes back
    e.Unset("TS_SET");
    e.Set("TS_UNSET", "now set");
    EXPECT_EQ(env("TS_SET"), std::nullopt);
    EXPECT_EQ(env("TS_UNSET"), "now set");
  }
  EXPECT_EQ(env("TS_SET"), "before");
  EXPECT_EQ(env("TS_UNSET"), std::nullopt);
  ::unsetenv("TS_SET");
}

TEST(TempHomeTest, NamesTheHomeAndCleansUp) {
  // Gives both variables known values first, so that the checks at the end can tell putting back
  // from merely unsetting.
  ScopedEnv outer;
  outer.Set("QEL_HOME", "/outer/home");
  outer.Set("QEL_API_URL", "https://outer.example");
  std::string root, sub_root;
  {
    TempHome home;
    root = home.root();
    EXPECT_EQ(home.path(), root);
    EXPECT_TRUE(base::IsDir(root));
    EXPECT_EQ(env("QEL_HOME"), root);
    EXPECT_EQ(env("QEL_API_URL"), std::nullopt);
    EXPECT_EQ(env("QEL_TEST_FALLBACK_STORE_URL"), kNoStoreURL);
    EXPECT_EQ(home.agents(), root + "/agents");
    ASSERT_TRUE(base::WriteFile(root + "/config.json", "{}", 0600));

    // A second home while the first is alive: it takes over QEL_HOME, and being declared later it
    // is destroyed first, so the values unwind in reverse order down to /outer/home.
    TempHome nested("profile/.qel");
    sub_root = nested.root();
    EXPECT_EQ(nested.path(), sub_root + "/profile/.qel");
    EXPECT_FALSE(base::PathExists(nested.path())) << "left for the code under test to make";
    EXPECT_EQ(env("QEL_HOME"), nested.path());
  }
  EXPECT_FALSE(base::PathExists(root));
  EXPECT_FALSE(base::PathExists(sub_root));
  EXPECT_EQ(env("QEL_HOME"), "/outer/home");
  EXPECT_EQ(env("QEL_API_URL"), "https://outer.example");
}

TEST(TempHomeTest, TheStoreFallbackRefusesConnections) {
  // Compared as string_view, by content and not by pointer. This also ties the constant to port 1
  // on loopback, which the connect below tries by hand.
  ASSERT_EQ(std::string_view(kNoStoreURL), "http://127.0.0.1:1");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(FilesTestingTest, ModesListingsAndStreams) {
  TempDir dir;
  EXPECT_EQ(ModeOf(dir.path()), 0700u);
  ASSERT_TRUE(base::WriteFile(dir.file("b"), "bee", 0640));
  ASSERT_TRUE(base::MkdirAll(dir.file("a"), 0755));
  ASSERT_EQ(::symlink(dir.file("b").c_str(), dir.file("c").c_str()), 0);
  EXPECT_EQ(ModeOf(dir.file("b")), 0640u);
  // Linux reports 0777 for a symlink itself; following it would give the 0640 of "b".
  EXPECT_EQ(ModeOf(dir.file("c")), 0777u) << "the link itself, not its target";
  EXPECT_EQ(ReadAll(dir.file("c")), "bee");
  // Made in the order b, a, c but expected as a, b, c: the listing goes by name, and holds files,
  // folders and links alike.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Entries(dir.file("missing")).empty());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so this does not block without a reader. The write end
  // must be closed before the read, as a pipe reports its end only once no writer is left.
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  EXPECT_EQ(ReadStream(fds[0]), "piped");
  ::close(fds[0]);
}

// The snapshot sees every kind of change below the folder, and only
// those outside the ignored names.
TEST(FilesTestingTest, SnapshotSeesEveryChange) {
  struct Case {
    std::string name;
    std::string change;  // a shell command run in the folder
    bool seen;
  };
  // The "nothing" row shows that two snapshots of an untouched folder are equal, without which the
  // rows marked true would prove little. The last row adds a file below .cache, so an ignored name
  // must hide all that lies under it and not just its own entry.
  const std::vector<Case> cases = {
      {"nothing", "true", false},
      {"content", "printf 'x' >> sub/file", true},
      {"mode", "chmod 0644 sub/file", true},
      {"folder mode", "chmod 0755 sub", true},
      {"new empty folder", "mkdir sub/new", true},
      {"new file", "touch top", true},
      {"removed file", "rm sub/file", true},
      {"link retargeted", "ln -sfn other link", true},
      {"ignored file", "printf 'y' > sub/.lock", false},
      {"inside an ignored folder", "touch .cache/more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that no change carries over into the next one.
    TempDir dir;
    ASSERT_TRUE(base::MkdirAll(dir.file("sub"), 0700));
    ASSERT_TRUE(base::MkdirAll(dir.file(".cache"), 0700));
    ASSERT_TRUE(base::WriteFile(dir.file("sub/file"), "data", 0600));
    ASSERT_TRUE(base::WriteFile(dir.file("sub/.lock"), "", 0600));
    ASSERT_EQ(::symlink("sub/file", dir.file("link").c_str()), 0);
    const std::set<std::string> ignore = {".lock", ".cache"};
    auto before = Snapshot(dir.path(), ignore);
    // Five entries were made; .lock and .cache are ignored, and the top folder is not counted,
    // which leaves three.
    EXPECT_EQ(before.size(), 3u);  // sub, sub/file, link
    // The && keeps the change from running in the test's own working directory if cd fails.
    std::string cmd = "cd '" + dir.path() + "' && " + c.change;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(Snapshot(dir.path(), ignore) != before, c.seen);
  }
  EXPECT_TRUE(Snapshot("/nonexistent/folder").empty());
}

TEST(RunUnprivilegedTest, TheBodyRunsWithoutRootInAFolderOfItsOwn) {
  TempDir rootOnly("ts-root-only-");
  const std::string rootFile = rootOnly.file("secret");
  ASSERT_TRUE(base::WriteFile(rootFile, "x", 0600));
  // Read before the fork: inside the body geteuid already gives the child's user.
  const bool asRoot = ::geteuid() == 0;
  bool ran = false;  // the child's copy changes, never this one
  RunUnprivileged([&](const std::string& dir) {
    ran = true;
    EXPECT_NE(::geteuid(), 0u);
    // The child switches user only when the parent is root, so the exact ids and the empty group
    // list are checked only then. getgroups with a size of 0 returns the number of groups.
    if (asRoot) {
      EXPECT_EQ(::geteuid(), kUnprivilegedID);
      EXPECT_EQ(::getegid(), kUnprivilegedID);
      EXPECT_EQ(::getgroups(0, nullptr), 0);
    }
    EXPECT_TRUE(base::WriteFile(base::JoinPath(dir, "mine"), "y", 0600));
    EXPECT_FALSE(base::ReadFile(rootFile)) << "a file of root's 0600 was read";
  });
  EXPECT_FALSE(ran);
  // RunUnprivileged reports the child's failures as failures of this test, so this also covers the
  // checks made inside the body.
  EXPECT_FALSE(::testing::Test::HasFailure());
}

// EXPECT_NONFATAL_FAILURE wants exactly one failure holding the given text, so each way for a
// child to go wrong must reach the parent once, not twice.
TEST(RunUnprivilegedTest, TheChildsFailuresFailTheTest) {
  EXPECT_NONFATAL_FAILURE(RunUnprivileged([](const std::string&) { EXPECT_EQ(1 + 1, 3) << "marker-expect"; }),
                          "marker-expect");
  // A failure on another thread of the child counts as well.
  EXPECT_NONFATAL_FAILURE(
      RunUnprivileged([](const std::string&) { std::thread([] { ADD_FAILURE() << "marker-thread"; }).join(); }),
      "marker-thread");
  // A fatal failure in the child arrives as a nonfatal one in the parent. Were abort reached, the
  // child would die before sending its records, and the parent would report a signal in place of
  // marker-assert.
  EXPECT_NONFATAL_FAILURE(RunUnprivileged([](const std::string&) {
                            ASSERT_TRUE(false) << "marker-assert";
                            std::abort();  // never reached: ASSERT returned
                          }),
                          "marker-assert");
  // The throw is caught in the child and sent as a record before it exits with status 1. The
  // parent adds a failure for a nonzero status only when no record came, so just one is reported.
  EXPECT_NONFATAL_FAILURE(RunUnprivileged([](const std::string&) { throw std::runtime_error("marker-throw"); }),
                          "marker-throw");
  // No record gets out here; the parent makes the message from the wait status.
  EXPECT_NONFATAL_FAILURE(RunUnprivileged([](const std::string&) { std::abort(); }), "died of signal");
  // pause would wait forever, so the 1 s bound runs out and the parent sends SIGKILL. The timeout
  // is tested before the signal, so the kill is not reported as a second failure.
  EXPECT_NONFATAL_FAILURE(RunUnprivileged([](const std::string&) { ::pause(); }, 1), "did not end within 1 s");
}

}  // namespace
}  // namespace testsupport
