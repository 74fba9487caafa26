#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/executable.h"
#include "testsupport/detached_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

using testsupport::ReadStream;

// Reads a piped stream through Process::ReadOutput until it ends.
std::string readOutput(Process& p, int fd) {
  return ReadStream([&p, fd](char* buf, size_t n) { return p.ReadOutput(fd, buf, n); });
}

struct Output {
  std::string out, err;
};

// Reads both piped streams to their end: in one loop on this thread
// (ReadOutputs) for a process started without threads, else each with
// ReadOutput, standard error on a thread of its own.
Output readBoth(Process& p, bool one_loop) {
  Output o;
  if (one_loop) {
    p.ReadOutputs([&](int fd, std::string_view bytes) { (fd == p.stdout_fd() ? o.out : o.err).append(bytes); });
    return o;
  }
  std::thread t([&] {
    if (p.stderr_fd() >= 0) o.err = readOutput(p, p.stderr_fd());
  });
  if (p.stdout_fd() >= 0) o.out = readOutput(p, p.stdout_fd());
  t.join();
  return o;
}

// Both ways of watching a child: a thread of this process, or none.
constexpr bool kModes[] = {false, true};
const char* modeName(bool no_threads) { return no_threads ? "no threads, one read loop" : "watcher thread"; }

// Shell that starts `helper` in a session of its own, its pid in file "pid"
// of the working folder, and goes on once the helper is in that session.
constexpr const char* kStartHelper =
    "setsid sh -c 'echo $$ > pid; exec sleep 600' <&3 3<&- & "
    "i=0; until [ -s pid ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; cat pid; ";

ProcessSpec sh(const std::string& script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

TEST(Process, PipesInputAndOutputWithExplicitEnvironmentAndFolder) {
  testsupport::TempDir dir("proc-test-");
  auto spec = sh("cat; echo; echo \"v=$ONLY\"; echo \"home=${HOME:-unset}\"; pwd; echo err >&2");
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=1"};
  spec.dir = dir.path();
  spec.stdin_data = "hello";
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  std::string err;
  std::thread t([&] { err = ReadStream((*p)->stderr_fd()); });
  std::string out = ReadStream((*p)->stdout_fd());
  t.join();
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(out, "hello\nv=1\nhome=unset\n" + dir.path() + "\n");
  EXPECT_EQ(err, "err\n");
}

// A program named by a path relative to this process's folder is the one
// started, though the child starts in another folder (QEL_HOME may be a
// relative path, and the interpreter of a run lies inside it).
TEST(Process, ARelativeProgramPathIsTakenFromThisProcesssFolder) {
  testsupport::TempDir here("proc-here-"), there("proc-there-");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(here.path(), "bin"), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(here.path(), "bin/tool"), "#!/bin/sh\necho ran in \"$(pwd)\"\n", 0700));
  char* was = ::getcwd(nullptr, 0);
  ASSERT_NE(was, nullptr);
  ASSERT_EQ(::chdir(here.path().c_str()), 0);
  for (bool die : {false, true}) {
    ProcessSpec spec;
    spec.program = "bin/tool";
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.dir = there.path();
    spec.die_with_parent = die;
    auto p = Process::Start(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) continue;
    std::string out = ReadStream((*p)->stdout_fd());
    EXPECT_TRUE((*p)->Wait());
    EXPECT_EQ(out, "ran in " + there.path() + "\n") << (die ? "kept" : "plain");
  }
  EXPECT_EQ(::chdir(was), 0);
  std::free(was);
}

// A child started with die_with_parent has a keeper between it and this
// process, which passes on its status and its start failures as they are.
constexpr bool kDieModes[] = {false, true};
const char* dieName(bool die) { return die ? "die_with_parent (kept)" : "plain child"; }

ProcessSpec shDying(const std::string& script, bool die) {
  ProcessSpec s = sh(script);
  s.die_with_parent = die;
  return s;
}

TEST(Process, ExitStatusAndSignalAreReported) {
  for (bool die : kDieModes) {
    SCOPED_TRACE(dieName(die));
    auto p = Process::Start(shDying("exit 3", die));
    ASSERT_TRUE(p) << p.error().message();
    auto st = (*p)->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 3");
    ASSERT_NE(st.error().As<ExitInfo>(), nullptr);
    EXPECT_EQ(st.error().As<ExitInfo>()->code, 3);

    auto k = Process::Start(shDying("kill -9 $$", die));
    ASSERT_TRUE(k) << k.error().message();
    auto ks = (*k)->Wait();
    ASSERT_FALSE(ks);
    EXPECT_EQ(ks.error().message(), "signal: killed");
    EXPECT_EQ(ks.error().As<ExitInfo>()->code, -1);

    auto t = Process::Start(shDying("kill -TERM $$", die));
    ASSERT_TRUE(t) << t.error().message();
    auto ts = (*t)->Wait();
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.error().message(), "signal: terminated");

    auto ok = Process::Start(shDying("echo $$", die));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(base::TrimSpace(readOutput(**ok, (*ok)->stdout_fd())), std::to_string((*ok)->pid()));
    EXPECT_TRUE((*ok)->Wait());
  }
}

void startFailuresNameTheProgram(ProcessSpec s) {
  s.program = "/nonexistent/python9";
  auto p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/python9: no such file or directory");

  s.program = "no-such-program-here";
  p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");

  // A working folder that is not there, and a file that is no program:
  // told by the child before it would have run anything.
  s.program = "/bin/true";
  s.dir = "/nonexistent/folder";
  p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "chdir /nonexistent/folder: no such file or directory");
  testsupport::TempDir dir("process-test-");
  ASSERT_TRUE(base::WriteFile(dir.file("data"), "not a program", 0755));
  s.program = dir.file("data");
  s.dir.clear();
  p = Process::Start(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec " + dir.file("data") + ": exec format error");
}

TEST(Process, StartFailuresNameTheProgram) {
  for (bool die : kDieModes) {
    SCOPED_TRACE(dieName(die));
    ProcessSpec s;
    s.die_with_parent = die;
    startFailuresNameTheProgram(s);
  }
}

// Whether a process is gone (a zombie nobody collects counts as gone).
bool processGone(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Run only inside a copy of this program that the test below starts: it
// starts a long sleep as its own child, says the child's pid, and waits to
// be killed.
TEST(Process, HelperStartsAChildAndWaits) {
  const char* mode = std::getenv("ORVEL_PDEATH_HELPER");
  if (!mode) GTEST_SKIP() << "runs inside AChildDiesWithThisProcessOnlyWhenAskedTo";
  ProcessSpec s;
  s.program = "/bin/sleep";
  s.args = {"600"};
  s.pipe_stdout = s.pipe_stderr = false;
  s.die_with_parent = std::string_view(mode) == "1";
  auto p = Process::Start(s);
  ASSERT_TRUE(p) << p.error().message();
  std::printf("pid=%d\n", (*p)->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(Process, AChildDiesWithThisProcessOnlyWhenAskedTo) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  const std::string program = *self;
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "die_with_parent" : "left to live");
    ProcessSpec s;
    s.program = program;
    s.args = {"--gtest_filter=Process.HelperStartsAChildAndWaits"};
    s.env = CurrentEnviron();
    s.env.push_back(std::string("ORVEL_PDEATH_HELPER=") + (die ? "1" : "0"));
    s.pipe_stderr = false;
    auto helper = Process::Start(s);
    ASSERT_TRUE(helper) << helper.error().message();
    std::string out;
    char buf[256];
    while (out.find("\n", out.find("pid=")) == std::string::npos) {
      ssize_t n = (*helper)->ReadOutput((*helper)->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<size_t>(n));
    }
    pid_t child = std::stoi(out.substr(out.find("pid=") + 4));
    // Killed outright: no handler, no destructor of its runs.
    ::kill((*helper)->pid(), SIGKILL);
    EXPECT_FALSE((*helper)->Wait());
    if (die) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!processGone(child) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(processGone(child));
    } else {
      // The kernel has done its part of the helper's end by the time the
      // helper can be collected: a child it was to take along is on its way.
      EXPECT_FALSE(processGone(child));
      ::kill(child, SIGKILL);
    }
  }
}

// A shell script, run in `dir`, that starts a sleep in its own group, one
// in a session of its own, and a daemon that double-forks into a session
// of its own (so that its parent is gone), then prints their pids as
// "group=", "session=" and "daemon=" lines and goes on with `then`.
std::string treeScript(const std::string& then) {
  return "sleep 600 & echo group=$!; "
         "setsid sleep 601 & echo session=$!; "
         "(setsid sh -c 'sleep 602 & echo $! > daemon.pid' &); "
         "i=0; until [ -s daemon.pid ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; "
         "echo daemon=$(cat daemon.pid); " +
         then;
}

// The pids of treeScript's lines in `out`, once all three are there.
std::vector<pid_t> treePids(const std::string& out) {
  std::vector<pid_t> pids;
  for (const char* name : {"group=", "session=", "daemon="}) {
    size_t at = out.find(name);
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return {};
    pids.push_back(std::stoi(out.substr(at + std::string_view(name).size())));
  }
  return pids;
}

// Reads `fd` of `p` until treeScript has said its pids.
std::vector<pid_t> readTreePids(Process& p, int fd) {
  std::string out;
  char buf[256];
  std::vector<pid_t> pids;
  while ((pids = treePids(out)).empty()) {
    ssize_t n = p.ReadOutput(fd, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "the tree never said its pids: " << out;
      return {};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return pids;
}

// Only those still there: a pid that is gone may name another process by
// now.
void killLeftovers(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (!processGone(pid)) ::kill(pid, SIGKILL);
}

// A child started with die_with_parent takes whatever it started along
// when it ends and when it is killed, in its group or not: all of it is
// gone by the time the child's end has been collected.
TEST(Process, AKeptChildsWholeTreeEndsWithIt) {
  struct Case {
    const char* name;
    const char* then;
    bool kill;
  };
  const Case cases[] = {
      {"the child ends", "i=0; until [ -e go ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; exit 0", false},
      {"the child is killed", "exec sleep 600", true},
  };
  for (bool no_threads : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(modeName(no_threads)) + ", " + c.name);
      testsupport::TempDir dir("proc-tree-");
      auto spec = shDying(treeScript(c.then), true);
      spec.dir = dir.path();
      spec.no_threads = no_threads;
      spec.pipe_stderr = false;
      auto p = Process::Start(spec);
      ASSERT_TRUE(p) << p.error().message();
      auto pids = readTreePids(**p, (*p)->stdout_fd());
      ASSERT_EQ(pids.size(), 3u);
      for (pid_t pid : pids) EXPECT_FALSE(processGone(pid)) << pid;
      ASSERT_TRUE(base::WriteFile(dir.file("go"), "", 0600));
      if (c.kill) (*p)->Kill();
      (void)readOutput(**p, (*p)->stdout_fd());
      auto st = (*p)->Wait();
      EXPECT_EQ(static_cast<bool>(st), !c.kill);
      for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid << " outlived its tree";
      killLeftovers(pids);
    }
  }
}

// Run only inside a copy of this program that the test below starts: it
// starts treeScript with die_with_parent, passes its pids on, and waits to
// be killed.
TEST(Process, HelperStartsATreeAndWaits) {
  const char* dir = std::getenv("ORVEL_TREE_HELPER");
  if (!dir) GTEST_SKIP() << "runs inside AKeptTreeDiesWithThisProcess";
  auto spec = shDying(treeScript("exec sleep 600"), true);
  spec.dir = dir;
  spec.pipe_stderr = false;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  auto pids = readTreePids(**p, (*p)->stdout_fd());
  ASSERT_EQ(pids.size(), 3u);
  std::printf("child=%d group=%d session=%d daemon=%d\n", (*p)->pid(), pids[0], pids[1], pids[2]);
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(Process, AKeptTreeDiesWithThisProcess) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  testsupport::TempDir dir("proc-tree-");
  ProcessSpec s;
  s.program = *self;
  s.args = {"--gtest_filter=Process.HelperStartsATreeAndWaits"};
  s.env = CurrentEnviron();
  s.env.push_back("ORVEL_TREE_HELPER=" + dir.path());
  s.pipe_stderr = false;
  auto helper = Process::Start(s);
  ASSERT_TRUE(helper) << helper.error().message();
  std::string out;
  char buf[256];
  while (out.find('\n', out.find("child=")) == std::string::npos) {
    ssize_t n = (*helper)->ReadOutput((*helper)->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  std::vector<pid_t> pids = treePids(out);
  ASSERT_EQ(pids.size(), 3u) << out;
  pids.push_back(std::stoi(out.substr(out.find("child=") + 6)));
  // Killed outright: no handler, no destructor.
  ::kill((*helper)->pid(), SIGKILL);
  EXPECT_FALSE((*helper)->Wait());
  // The keeper gives the tree up to 3 s to end; a loaded machine may
  // schedule it late. Left alone, the tree would live for ten minutes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto allGone = [&] { return std::all_of(pids.begin(), pids.end(), processGone); };
  while (!allGone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid << " outlived the program that started it";
  killLeftovers(pids);
}

TEST(Process, InputOfAnySizeArrivesWholeAndInOrder) {
  // Small input goes into the pipe at once; more than the pipe holds is
  // written on as the child reads.
  for (bool no_threads : kModes) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65537}, size_t{3} << 20}) {
      SCOPED_TRACE(modeName(no_threads));
      std::string data(size, '\0');
      for (size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
      auto spec = sh("cat");
      spec.stdin_data = data;
      spec.no_threads = no_threads;
      auto p = Process::Start(spec);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_TRUE(readBoth(**p, no_threads).out == data) << size;
      EXPECT_TRUE((*p)->Wait());
    }
  }
}

// A child that writes more than the output pipe holds before it reads any
// input, with more input than the input pipe holds: neither side may wait
// for the other. Without threads, this process has no more threads while
// the child runs than before it started.
TEST(Process, OneReadLoopWritesLargeInputToAChildThatWritesFirst) {
  for (bool no_threads : kModes) {
    for (size_t size : {size_t{100}, size_t{3} << 20}) {
      SCOPED_TRACE(modeName(no_threads));
      std::string data(size, 'i');
      auto spec = sh("head -c 3145728 /dev/zero | tr '\\0' o; echo e >&2; cat; echo f >&2");
      spec.stdin_data = data;
      spec.no_threads = no_threads;
      size_t before = testsupport::ThreadCount();
      auto p = Process::Start(spec);
      ASSERT_TRUE(p) << p.error().message();
      Output o;
      size_t during = 0;
      if (no_threads) {
        (*p)->ReadOutputs([&](int fd, std::string_view bytes) {
          during = std::max(during, testsupport::ThreadCount());
          (fd == (*p)->stdout_fd() ? o.out : o.err).append(bytes);
        });
      } else {
        during = testsupport::ThreadCount();
        o = readBoth(**p, false);
      }
      EXPECT_TRUE((*p)->Wait());
      EXPECT_EQ(o.out.size(), (size_t{3} << 20) + size);
      EXPECT_TRUE(o.out == std::string(size_t{3} << 20, 'o') + data) << size;
      EXPECT_EQ(o.err, "e\nf\n");
      if (no_threads) {
        EXPECT_EQ(during, before);
      } else {
        EXPECT_GT(during, before);
      }
    }
  }
}

// Started without threads and never read: Wait writes the input itself.
TEST(Process, WithoutThreadsWaitWritesTheInput) {
  testsupport::TempDir dir("proc-test-");
  auto spec = sh("wc -c > count");
  spec.dir = dir.path();
  spec.stdin_data = std::string(size_t{3} << 20, 'x');
  spec.no_threads = true;
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(base::TrimSpace(testsupport::ReadAll(dir.file("count"))), std::to_string(size_t{3} << 20));
}

// The end of standard output is not the end of the child: the other stream
// is still read and the child's status is its own.
TEST(Process, AChildThatClosesItsStdoutEarlyIsStillReadAndWaitedFor) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    auto spec = sh("echo first; exec 1>&-; i=0; while [ $i -lt 200 ]; do echo $i >&2; i=$((i+1)); done; exit 4");
    spec.no_threads = no_threads;
    auto p = Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    Output o = readBoth(**p, no_threads);
    auto st = (*p)->Wait();
    EXPECT_EQ(o.out, "first\n");
    EXPECT_EQ(base::Split(base::TrimSpace(o.err), "\n").size(), 200u);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 4");
  }
}

TEST(Process, ChildClosingStdinEarlyIsNotAnError) {
  auto spec = sh("exec 0<&-; echo done");
  spec.stdin_data = std::string(4 << 20, 'x');  // more than a pipe holds
  auto p = Process::Start(spec);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadStream((*p)->stdout_fd()), "done\n");
  EXPECT_TRUE((*p)->Wait());
}

TEST(Process, DescriptorsWithoutCloseOnExecDoNotLeak) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  auto p = Process::Start(sh("ls /proc/self/fd | wc -l"));
  ASSERT_TRUE(p);
  std::string out = ReadStream((*p)->stdout_fd());
  EXPECT_TRUE((*p)->Wait());
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(base::TrimSpace(out), "4");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The file handed on is the one that was opened, whatever took its name
// since; nothing else comes along, and the descriptor handed on may be
// any of this process's (close-on-exec or not, low or high).
TEST(Process, APassedFileIsTheOneOpenedNotItsName) {
  testsupport::TempDir dir("proc-test-");
  const std::string path = dir.file("program");
  ASSERT_TRUE(base::WriteFile(path, "checked\n", 0600));
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The name now holds something else, as a swap after the check would.
  ASSERT_TRUE(base::WriteFileAtomic(path, "swapped\n", 0600));
  int other = ::open(path.c_str(), O_RDONLY);  // inheritable, must not leak
  ASSERT_GE(other, 0);
  for (bool die : kDieModes) {
    for (int fd : {held, ::fcntl(held, F_DUPFD_CLOEXEC, 3), ::fcntl(held, F_DUPFD_CLOEXEC, 40)}) {
      SCOPED_TRACE(fmt::format("{}, {}", dieName(die), fd));
      auto spec = shDying("cat " + PassedFilePath() + "; ls /proc/self/fd | wc -l", die);
      spec.pass_fd = fd;
      auto p = Process::Start(spec);
      ASSERT_TRUE(p) << p.error().message();
      std::string out = ReadStream((*p)->stdout_fd());
      EXPECT_TRUE((*p)->Wait());
      // 0, 1, 2, the passed one and the descriptor ls opens for the listing.
      EXPECT_EQ(out, "checked\n5\n");
      if (fd != held) ::close(fd);
    }
  }
  ::close(other);
  ::close(held);
}

TEST(Process, CancelKillsTheWholeGroupEvenWhenAGrandchildHoldsStdout) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto spec = sh("sleep 60 & echo $!; sleep 60; echo never");
    spec.ctx = ctx;
    spec.no_threads = no_threads;
    auto start = std::chrono::steady_clock::now();
    auto p = Process::Start(spec);
    ASSERT_TRUE(p);
    // Read directly, the stream ends only when every writer is gone.
    std::string out = no_threads ? readBoth(**p, true).out : ReadStream((*p)->stdout_fd());
    auto st = (*p)->Wait();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st);
    auto lines = base::Split(out, "\n");
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(testsupport::EndsWithin(static_cast<pid_t>(std::stol(lines[0])), std::chrono::seconds(10)));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(ctx.DeadlinePassed());
    cancel();
  }
}

// The spec's deadline kills the group wherever the caller waits: in the
// read loop, in Wait after the child closed its streams, in Wait while
// input is still to be written; and only the deadline says it passed.
TEST(Process, ADeadlineKillsTheGroupWhereverTheCallerWaits) {
  struct Case {
    const char* name;
    const char* script;
    bool read;          // read the streams before Wait
    size_t input;       // bytes of standard input
    bool cancel_first;  // the context ends before the deadline
    bool killed;        // the deadline is what ended it
  } cases[] = {
      {"running, its streams open", "sleep 60 & echo $!; sleep 60", true, 0, false, true},
      {"streams closed, still running", "sleep 60 & echo $!; exec >&- 2>&-; sleep 60", true, 0, false, true},
      {"taking no input, only waited for", "sleep 60 & echo $!; sleep 60", false, 4 << 20, false, true},
      {"done before the deadline", "echo 1", true, 0, false, false},
      {"cancelled first", "sleep 60 & echo $!; sleep 60", true, 0, true, false},
  };
  for (bool no_threads : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(modeName(no_threads)) + ": " + c.name);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto spec = sh(c.script);
      spec.ctx = ctx;
      spec.no_threads = no_threads;
      if (c.input) spec.stdin_data = std::string(c.input, 'x');
      // Taken before the deadline is set, so that however long the lines
      // between take on a busy machine, the time until the kill is at
      // least the deadline's.
      auto start = std::chrono::steady_clock::now();
      spec.deadline = start + std::chrono::milliseconds(c.cancel_first ? 30000 : 400);
      auto p = Process::Start(spec);
      ASSERT_TRUE(p) << p.error().message();
      if (c.cancel_first) cancel();
      std::string out;
      if (c.read) out = readBoth(**p, no_threads).out;
      auto st = (*p)->Wait();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ((*p)->DeadlinePassed(), c.killed);
      EXPECT_EQ(static_cast<bool>(st), !c.killed && !c.cancel_first) << (st ? "" : st.error().message());
      EXPECT_LT(took, std::chrono::seconds(20));
      if (c.killed) {
        EXPECT_EQ((*p)->exit_info().signal, SIGKILL);
        EXPECT_GE(took, std::chrono::milliseconds(390));
      }
      auto lines = base::Split(base::TrimSpace(out), "\n");
      if (c.read && c.killed) {
        // What the child started goes with it.
        ASSERT_FALSE(lines.empty()) << out;
        EXPECT_TRUE(testsupport::EndsWithin(static_cast<pid_t>(std::stol(lines[0])), std::chrono::seconds(10)));
      }
      cancel();
    }
  }
}

// Cancelled while the child is writing: the loop ends, and the child and
// what it started are killed.
TEST(Process, CancelMidStreamKillsTheGroup) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto spec = sh("sleep 60 & echo \"pid $!\"; while :; do echo tick; done");
    spec.ctx = ctx;
    spec.no_threads = no_threads;
    auto p = Process::Start(spec);
    ASSERT_TRUE(p);
    std::string out;
    size_t ticks = 0;
    auto take = [&](std::string_view bytes) {
      if (out.size() < 4096) out.append(bytes.substr(0, 4096 - out.size()));
      ticks += bytes.size();
      if (ticks > 100000) cancel();
    };
    if (no_threads) {
      (*p)->ReadOutputs([&](int, std::string_view bytes) { take(bytes); });
    } else {
      char buf[4096];
      for (ssize_t n; (n = (*p)->ReadOutput((*p)->stdout_fd(), buf, sizeof buf)) > 0;)
        take({buf, static_cast<size_t>(n)});
    }
    auto st = (*p)->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "signal: killed");
    ASSERT_TRUE(base::HasPrefix(out, "pid ")) << out.substr(0, 100);
    pid_t sleeper = static_cast<pid_t>(std::stol(out.substr(4)));
    EXPECT_TRUE(testsupport::EndsWithin(sleeper, std::chrono::seconds(10)));
  }
}

TEST(Process, LeftoverGrandchildIsKilledWhenTheChildExits) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    auto spec = sh("sleep 60 & echo started");
    spec.no_threads = no_threads;
    auto start = std::chrono::steady_clock::now();
    auto p = Process::Start(spec);
    ASSERT_TRUE(p);
    EXPECT_EQ(no_threads ? readBoth(**p, true).out : ReadStream((*p)->stdout_fd()), "started\n");
    EXPECT_TRUE((*p)->Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A helper in a session of its own keeps the child's stdin, stdout and
// stderr open: reading ends soon after the child has ended, with everything
// the child wrote, and the input that nobody reads is given up.
TEST(Process, AHelperThatLeftTheGroupDoesNotKeepThePipesOpen) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    testsupport::TempDir dir("proc-test-");
    auto spec = sh(std::string("exec 3<&0; ") + kStartHelper + "echo err >&2; echo done");
    spec.dir = dir.path();
    spec.stdin_data = std::string(4 << 20, 'x');  // more than a pipe holds
    spec.no_threads = no_threads;
    auto p = Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    Output o = readBoth(**p, no_threads);
    auto lines = base::Split(o.out, "\n");
    ASSERT_EQ(lines.size(), 3u) << o.out;
    pid_t helper = static_cast<pid_t>(std::stol(lines[0]));
    // Should Wait still wait for the helper, the helper goes, and the test fails.
    std::promise<void> waited;
    auto fired = std::async(std::launch::async, [&, f = waited.get_future()] {
      if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return false;
      ::kill(helper, SIGKILL);
      return true;
    });
    auto st = (*p)->Wait();
    waited.set_value();
    EXPECT_FALSE(fired.get()) << "Wait waited for the helper";
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(lines[1], "done");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(o.err, "err\n");
  }
}

// Once the child has ended, what is already in the pipe is still read in
// full, however late the reader comes.
TEST(Process, ALateReaderStillGetsEverythingInThePipe) {
  for (bool no_threads : kModes) {
    SCOPED_TRACE(modeName(no_threads));
    testsupport::TempDir dir("proc-test-");
    std::string script = "exec 3</dev/null; ";
    script += kStartHelper;
    script += "head -c 60000 /dev/zero | tr '\\0' y; echo; echo end";
    auto spec = sh(script);
    spec.dir = dir.path();
    spec.no_threads = no_threads;
    auto p = Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->Wait());  // all of it fits in the pipe
    // Come after the grace has run out.
    std::this_thread::sleep_for(2 * kOutputGrace);
    std::string out = readBoth(**p, no_threads).out;
    auto lines = base::Split(out, "\n");
    ASSERT_EQ(lines.size(), 4u) << out.substr(0, 200);
    ::kill(static_cast<pid_t>(std::stol(lines[0])), SIGKILL);
    EXPECT_EQ(lines[1], std::string(60000, 'y'));
    EXPECT_EQ(lines[2], "end");
    EXPECT_EQ(lines[3], "");
  }
}

// What a detached child reports about itself, in the file "report".
constexpr const char* kDetachedReport = R"PY(
import json, os, sys
out = {
    "args": sys.argv[1:],
    "own_session": os.getsid(0) == os.getpid(),
    "stdin": os.readlink("/proc/self/fd/0"),
    "stdout": os.readlink("/proc/self/fd/1"),
    "fds": sorted(int(f) for f in os.listdir("/proc/self/fd")),
    "blocked": [l.split()[1] for l in open("/proc/self/status") if l.startswith("SigBlk:")][0],
    "marker": os.environ.get("DETACHED_MARKER", ""),
}
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "report.tmp"), "w") as f:
    json.dump(out, f)
os.replace(os.path.join(here, "report.tmp"), os.path.join(here, "report"))
)PY";

TEST(StartDetached, ACleanIndependentChildWithThisProcessesOutput) {
  testsupport::TempDir dir("proc-test-");
  ASSERT_TRUE(base::WriteFile(dir.file("report.py"), kDetachedReport, 0600));
  ::setenv("DETACHED_MARKER", "inherited", 1);
  // A descriptor without close-on-exec and a blocked signal must not reach
  // the child. The descriptor is numbered apart from the lowest free ones,
  // which the child's own listing of its descriptors takes.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  int leaked = ::fcntl(opened, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off
  ::close(opened);
  ASSERT_GE(leaked, 100);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto pid = StartDetached("python3", {dir.file("report.py"), "app", "--no-install", "two words"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ::unsetenv("DETACHED_MARKER");
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_GT(*pid, 0);

  for (int i = 0; i < 2000 && !base::PathExists(dir.file("report")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto report = base::Json::parse(testsupport::ReadAll(dir.file("report")));
  EXPECT_EQ(report["args"], base::Json({"app", "--no-install", "two words"}));
  EXPECT_EQ(report["own_session"], true);
  EXPECT_EQ(report["stdin"], "/dev/null");
  char self_out[4096];
  ssize_t n = ::readlink("/proc/self/fd/1", self_out, sizeof self_out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(report["stdout"], std::string(self_out, static_cast<size_t>(n)));
  for (const auto& fd : report["fds"]) EXPECT_NE(fd.get<int>(), leaked) << report.dump();
  EXPECT_EQ(report["blocked"], "0000000000000000");
  EXPECT_EQ(report["marker"], "inherited");
}

TEST(StartDetached, AProgramThatCannotStartFailsHere) {
  auto pid = StartDetached("/nonexistent/orvel-store", {"app"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "fork/exec /nonexistent/orvel-store: no such file or directory");
  pid = StartDetached("no-such-program-anywhere", {});
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().message().find("executable file not found in $PATH"), std::string::npos);
}

}  // namespace
}  // namespace platform
