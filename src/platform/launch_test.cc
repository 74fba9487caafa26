#include "platform/launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

TEST(StartDetached, RunsWithArgumentsAndDefaultSignals) {
  testsupport::TempDir dir;
  std::string out = base::JoinPath(dir.path(), "out");
  // The child sees its arguments and an empty signal mask although this
  // thread blocks SIGTERM (as every thread of the program does), and no
  // descriptor above 2.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto pid = StartDetached(
      "/bin/sh",
      {"-c", "echo \"$0 $1\" > \"$2\"; grep SigBlk /proc/self/status >> \"$2\"; ls /proc/self/fd | wc -l >> \"$2\"",
       "a b", "c", out},
      {.quiet = true, .collect = false});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();
  WaitExited(*pid);
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("a b c\nSigBlk:\t0000000000000000\n")) << *text;
  // 0, 1, 2 and the descriptor ls itself opens.
  EXPECT_TRUE(text->ends_with("\n4\n")) << *text;
}

TEST(StartDetached, UnknownProgramFails) {
  auto pid = StartDetached("no-such-program-orvel", {});
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().message().find("no-such-program-orvel"), std::string::npos) << pid.error().message();
}

TEST(ChromiumAppArgs, AppWindowWithItsOwnProfile) {
  auto args = ChromiumAppArgs("http://127.0.0.1:5/", "/h/appdata");
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "--app=http://127.0.0.1:5/");
  EXPECT_EQ(args[1], "--user-data-dir=/h/appdata");
  EXPECT_EQ(args[4], "--window-size=1280,840");
  EXPECT_EQ(args.size() == 6, RunningAsRoot());
}

// The opener's early failure (no display, no browser it can start) is a
// failure; an opener still running after its first moments has started a
// browser. A stand-in opener on PATH records the address it was given.
TEST(OpenInDefaultBrowser, EarlyFailureIsAFailure) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  env.Set("PATH", dir.path() + ":/usr/bin:/bin");
  const std::string opener = base::JoinPath(dir.path(), "xdg-open");
  const std::string seen = base::JoinPath(dir.path(), "seen");
  struct Case {
    const char* script;
    bool ok;
  } cases[] = {
      {"exit 3", false},
      {"exit 0", true},
      {"sleep 5", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(opener, "#!/bin/sh\necho \"$1\" > " + seen + "\n" + c.script + "\n", 0755));
    (void)base::RemoveAll(seen);
    auto started = std::chrono::steady_clock::now();
    auto st = OpenInDefaultBrowser("file:///h/page.html");
    EXPECT_EQ(bool(st), c.ok) << c.script;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "xdg-open could not open the address (exit status 3)");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.script;
    EXPECT_EQ(base::ReadFile(seen).value_or(""), "file:///h/page.html\n") << c.script;
  }
}

}  // namespace
}  // namespace platform
