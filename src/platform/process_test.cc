#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"

namespace platform {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

ProcessSpec sh(const std::string& script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

TEST(Process, PipesInputAndOutputWithExplicitEnvironmentAndFolder) {
  auto dir = base::MakeTempDir("/tmp", "proc-test-");
  ASSERT_TRUE(dir);
  auto spec = sh("cat; echo; echo \"v=$ONLY\"; echo \"home=${HOME:-unset}\"; pwd; echo err >&2");
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=1"};
  spec.dir = *dir;
  spec.stdin_data = "hello";
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  std::string err;
  std::thread t([&] { err = readAll((*p)->stderr_fd()); });
  std::string out = readAll((*p)->stdout_fd());
  t.join();
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(out, "hello\nv=1\nhome=unset\n" + *dir + "\n");
  EXPECT_EQ(err, "err\n");
  base::RemoveAll(*dir);
}

TEST(Process, ExitStatusAndSignalAreReported) {
  auto p = Process::Start(sh("exit 3"));
  ASSERT_TRUE(p);
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  ASSERT_NE(st.error().As<ExitInfo>(), nullptr);
  EXPECT_EQ(st.error().As<ExitInfo>()->code, 3);

  auto k = Process::Start(sh("kill -9 $$"));
  ASSERT_TRUE(k);
  auto ks = (*k)->Wait();
  ASSERT_FALSE(ks);
  EXPECT_EQ(ks.error().message(), "signal: killed");
  EXPECT_EQ(ks.error().As<ExitInfo>()->code, -1);
}

TEST(Process, StartFailuresNameTheProgram) {
  ProcessSpec s;
  s.program = "/nonexistent/python9";
  auto p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/python9: no such file or directory");

  s.program = "no-such-program-here";
  p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Process, ChildClosingStdinEarlyIsNotAnError) {
  auto spec = sh("exec 0<&-; echo done");
  spec.stdin_data = std::string(4 << 20, 'x');  // more than a pipe holds
  auto p = Process::Start(spec);
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll((*p)->stdout_fd()), "done\n");
  EXPECT_TRUE((*p)->Wait());
}

TEST(Process, DescriptorsWithoutCloseOnExecDoNotLeak) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  auto p = Process::Start(sh("ls /proc/self/fd | wc -l"));
  ASSERT_TRUE(p);
  std::string out = readAll((*p)->stdout_fd());
  (*p)->Wait();
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(base::TrimSpace(out), "4");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Process, CancelKillsTheWholeGroupEvenWhenAGrandchildHoldsStdout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto spec = sh("sleep 60 & sleep 60; echo never");
  spec.ctx = ctx;
  auto start = std::chrono::steady_clock::now();
  auto p = Process::Start(spec);
  ASSERT_TRUE(p);
  std::string out = readAll((*p)->stdout_fd());  // ends only when every writer is gone
  auto st = (*p)->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st);
  EXPECT_EQ(out, "");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(ctx.DeadlinePassed());
  cancel();
}

TEST(Process, LeftoverGrandchildIsKilledWhenTheChildExits) {
  auto spec = sh("sleep 60 & echo started");
  auto start = std::chrono::steady_clock::now();
  auto p = Process::Start(spec);
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll((*p)->stdout_fd()), "started\n");
  EXPECT_TRUE((*p)->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace platform
