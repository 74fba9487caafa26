#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/run/python_env_internal.h"
#include "qel/run/run_options.h"
#include "testsupport/detached_testing.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

class PythonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(work_, 0700));
    opts_.Python = "python3";
  }

  // A wheel of a one-module package, built offline with zipfile: pip
  // installs a wheel path without reaching any index.
  std::string makeWheel(const std::string& name, const std::string& module_text) {
    std::string wheel = dir_ + "/" + name + "-1.0-py3-none-any.whl";
    std::string script = dir_ + "/mkwheel.py";
    std::ofstream(script)
        << "import sys, zipfile, base64, hashlib\n"
           "path, name, text = sys.argv[1], sys.argv[2], sys.argv[3]\n"
           "di = f'{name}-1.0.dist-info'\n"
           "files = {f'{name}.py': text, f'{di}/METADATA': f'Metadata-Version: 2.1\\nName: {name}\\nVersion: 1.0\\n',\n"
           "         f'{di}/WHEEL': 'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: "
           "py3-none-any\\n'}\n"
           "rec = []\n"
           "with zipfile.ZipFile(path, 'w') as z:\n"
           "    for n, t in files.items():\n"
           "        z.writestr(n, t)\n"
           "        d = base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest()).rstrip(b'=').decode()\n"
           "        rec.append(f'{n},sha256={d},{len(t.encode())}')\n"
           "    rec.append(f'{di}/RECORD,,')\n"
           "    z.writestr(f'{di}/RECORD', '\\n'.join(rec) + '\\n')\n";
    std::string cmd = "python3 " + script + " " + wheel + " " + name + " '" + module_text + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return wheel;
  }

  std::string stamp() const { return work_ + "/venv/.qel-requirements.sha256"; }

  testsupport::TempDir tmp_{"qel-pyenv-test-"};
  std::string dir_ = tmp_.path(), work_ = made(dir_ + "/work");
  RunOptions opts_;

  // A work folder exists before its run, as the runner's callers make it.
  static std::string made(const std::string& dir) {
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    return dir;
  }
};

TEST_F(PythonEnvTest, SkipDepsUsesTheBaseInterpreterAndMakesNoVenv) {
  opts_.SkipDeps = true;
  auto py = ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", "x\n"}}, opts_);
  ASSERT_TRUE(py);
  EXPECT_EQ(*py, "python3");
  EXPECT_FALSE(base::PathExists(work_ + "/venv"));
}

TEST_F(PythonEnvTest, VenvIsMadeOnceAndRequirementsInstallOnlyWhenTheyChange) {
  std::string wheel = makeWheel("qeltestpkg", "VALUE = 41");
  std::map<std::string, std::string> files = {{"requirements.txt", wheel + "\n"}};
  auto py = ensureInterpreter(base::Context::Background(), work_, files, opts_);
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_EQ(*py, work_ + "/venv/bin/python");
  auto hash = base::ReadFile(stamp());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, requirementsHash(wheel + "\n") + "\n");
  EXPECT_EQ(testsupport::ModeOf(stamp()), 0600u);
  EXPECT_EQ(std::system((*py + " -c 'import qeltestpkg; assert qeltestpkg.VALUE == 41'").c_str()), 0);

  // Unchanged requirements (a stamp ending in "\r\n" still matches): no
  // pip. The venv's packages are moved away, so a pip run would fail.
  ASSERT_TRUE(base::WriteFile(stamp(), requirementsHash(wheel + "\n") + "\r\n", 0600));
  ASSERT_EQ(::rename((work_ + "/venv/lib").c_str(), (work_ + "/venv/lib.off").c_str()), 0);
  auto again = ensureInterpreter(base::Context::Background(), work_, files, opts_);
  EXPECT_TRUE(again) << again.error().message();
  ASSERT_EQ(::rename((work_ + "/venv/lib.off").c_str(), (work_ + "/venv/lib").c_str()), 0);

  // Blank requirements install nothing and keep the stamp.
  auto blank = ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", "\n  \n"}}, opts_);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*base::ReadFile(stamp()), requirementsHash(wheel + "\n") + "\r\n");

  // A requirement that cannot install fails with pip's words and writes no
  // new stamp.
  auto bad = ensureInterpreter(base::Context::Background(), work_,
                               {{"requirements.txt", dir_ + "/missing-1.0-py3-none-any.whl\n"}}, opts_);
  ASSERT_FALSE(bad);
  // pip's own error line leads; the exit and pip's whole output follow.
  EXPECT_TRUE(base::HasPrefix(bad.error().message(),
                              "qel: install dependencies: ERROR: Could not install packages due to an OSError: "))
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("\nexit status 1\nWARNING: Requirement "), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(*base::ReadFile(stamp()), requirementsHash(wheel + "\n") + "\r\n");
}

// The stages a run's caller is told while its environment is prepared:
// each step that has work to do is announced before its child process
// starts, and a ready environment announces nothing.
TEST_F(PythonEnvTest, PreparationIsAnnouncedOnlyWhileThereIsWork) {
  std::vector<std::string> stages;
  opts_.OnEvent = [&](const Event& e) {
    EXPECT_EQ(e.Kind, "progress");
    EXPECT_EQ(e.Pct, -1);
    stages.push_back(e.Stage);
  };
  using Stages = std::vector<std::string>;
  std::string wheel = makeWheel("qeltestpkg", "VALUE = 41");
  std::string other = makeWheel("qelotherpkg", "VALUE = 42");
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    Stages want;
    bool ok = true;
  } cases[] = {
      {"new environment with requirements",
       {{"requirements.txt", wheel + "\n"}},
       {"preparing the environment", "installing requirements", "installing requirements: qeltestpkg",
        "environment ready"}},
      {"ready environment", {{"requirements.txt", wheel + "\n"}}, {}},
      {"changed requirements",
       {{"requirements.txt", other + "\n"}},
       {"installing requirements", "installing requirements: qelotherpkg", "environment ready"}},
      {"requirements that name nothing", {{"requirements.txt", "# none\n"}}, {}},
      {"pip fails",
       {{"requirements.txt", dir_ + "/missing-1.0-py3-none-any.whl\n"}},
       {"installing requirements", "installing requirements: missing"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stages.clear();
    auto py = ensureInterpreter(base::Context::Background(), work_, c.files, opts_);
    EXPECT_EQ(static_cast<bool>(py), c.ok);
    EXPECT_EQ(stages, c.want);
  }
  // A fresh folder whose requirements name nothing still gets its
  // environment, and says so.
  stages.clear();
  ASSERT_TRUE(
      ensureInterpreter(base::Context::Background(), made(dir_ + "/fresh"), {{"requirements.txt", "\n"}}, opts_));
  EXPECT_EQ(stages, (Stages{"preparing the environment", "environment ready"}));
  stages.clear();
  opts_.SkipDeps = true;
  ASSERT_TRUE(
      ensureInterpreter(base::Context::Background(), made(dir_ + "/skip"), {{"requirements.txt", wheel}}, opts_));
  EXPECT_EQ(stages, Stages{});
}

// Requirements of comments and blank lines only are treated as blank
// ones: pip is not started (the environment's packages are moved away, so
// a pip run would fail) and the stamp stays as it was, or absent.
TEST_F(PythonEnvTest, RequirementsOfCommentsOnlyStartNoPip) {
  ASSERT_TRUE(ensureInterpreter(base::Context::Background(), work_, {}, opts_));
  ASSERT_EQ(::rename((work_ + "/venv/lib").c_str(), (work_ + "/venv/lib.off").c_str()), 0);
  for (std::string text :
       {"# Add your dependencies here, one per line.\n", "\n# a\n\n   # b\r\n\t#c", "#", "", "  \n"}) {
    SCOPED_TRACE(base::Quote(text));
    auto py = ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", text}}, opts_);
    EXPECT_TRUE(py) << py.error().message();
    EXPECT_FALSE(base::PathExists(stamp()));
    EXPECT_FALSE(base::PathExists(work_ + "/venv/requirements.txt"));
  }
  // A stamp of earlier requirements is kept.
  ASSERT_TRUE(base::WriteFile(stamp(), "earlier\n", 0600));
  ASSERT_TRUE(ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", "# gone\n"}}, opts_));
  EXPECT_EQ(*base::ReadFile(stamp()), "earlier\n");
  // A line that names something, even behind a comment's look, goes to pip.
  for (std::string text : {"# a\nrequests # pinned\n", "-r other.txt\n", "x#y"}) {
    SCOPED_TRACE(base::Quote(text));
    EXPECT_FALSE(requirementsNameNothing(text));
  }
  auto pip = ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", "# a\nqelnothing\n"}}, opts_);
  EXPECT_FALSE(pip);
}

// A stamp that is not a plain small file counts as no stamp: the
// requirements install again and a regular stamp replaces it, without
// blocking on a FIFO or writing through a link.
TEST_F(PythonEnvTest, AStampThatIsNotAPlainFileIsReplaced) {
  std::string wheel = makeWheel("qeltestpkg", "VALUE = 41");
  std::map<std::string, std::string> files = {{"requirements.txt", wheel + "\n"}};
  ASSERT_TRUE(ensureInterpreter(base::Context::Background(), work_, files, opts_));
  const std::string want = requirementsHash(wheel + "\n") + "\n";
  ASSERT_EQ(*base::ReadFile(stamp()), want);

  std::string decoy = dir_ + "/decoy";
  ASSERT_TRUE(base::WriteFile(decoy, "an older stamp\n", 0644));
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(stamp().c_str(), 0600), 0); }},
      {"link to a file elsewhere", [&] { ASSERT_EQ(::symlink(decoy.c_str(), stamp().c_str()), 0); }},
      {"oversize", [&] { ASSERT_TRUE(base::WriteFile(stamp(), want + std::string(5000, ' '), 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(stamp().c_str()), 0);
    c.make();
    auto f = std::async(std::launch::async,
                        [&] { return ensureInterpreter(base::Context::Background(), work_, files, opts_); });
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the stamp";
      // Free a reader blocked in open, then a writer: the reader end stays
      // open until the call returns, so a freed writer meets no SIGPIPE.
      int r = -1;
      do {
        int w = ::open(stamp().c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        if (r < 0) r = ::open(stamp().c_str(), O_RDONLY | O_NONBLOCK);
      } while (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
      if (r >= 0) ::close(r);
    }
    auto py = f.get();
    ASSERT_TRUE(py) << py.error().message();
    EXPECT_TRUE(base::IsRegularFile(stamp()));
    EXPECT_EQ(*base::ReadFile(stamp()), want);
    struct stat st;
    ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "written through the link";
    EXPECT_EQ(*base::ReadFile(decoy), "an older stamp\n");
  }
}

TEST_F(PythonEnvTest, AHalfMadeVenvIsMadeAgain) {
  // An interrupted creation: the interpreter is there, the rest is not.
  ASSERT_TRUE(base::MkdirAll(work_ + "/venv/bin", 0700));
  ASSERT_TRUE(base::WriteFile(work_ + "/venv/bin/python", "#!/bin/sh\nexit 1\n", 0700));
  auto py = ensureInterpreter(base::Context::Background(), work_, {}, opts_);
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_EQ(std::system((*py + " -c 'import sys; assert sys.prefix != sys.base_prefix'").c_str()), 0);
}

// An environment that another account planted, or can change, is never
// used: its interpreter, which would run as this account, is not started,
// nothing of it is removed or remade, and the refusal names what to mend.
// Each case plants a ready-looking environment whose interpreter leaves a
// mark when it runs.
TEST_F(PythonEnvTest, AnEnvironmentAnotherAccountCanChangeIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const std::string venv = work_ + "/venv", py = venv + "/bin/python", ready = venv + "/.qel-venv-ready";
  const std::string mark = dir_ + "/ran";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string entry, says;
  } cases[] = {
      {"the environment another account's", [&] { ASSERT_EQ(::chown(venv.c_str(), 65534, 65534), 0); }, venv,
       "owned by nobody (uid 65534) with mode 0700, so that account can change"},
      {"its interpreter another account's", [&] { ASSERT_EQ(::lchown(py.c_str(), 65534, 65534), 0); }, py,
       "owned by nobody (uid 65534) with mode 0700"},
      {"its ready stamp another account's", [&] { ASSERT_EQ(::chown(ready.c_str(), 65534, 65534), 0); }, ready,
       "owned by nobody (uid 65534) with mode 0600"},
      {"its folder of programs open to others", [&] { ASSERT_EQ(::chmod((venv + "/bin").c_str(), 0777), 0); },
       venv + "/bin", "with mode 0777, so other accounts can change what orvel runs and reads — make it yours alone"},
      {"its interpreter writable by others", [&] { ASSERT_EQ(::chmod(py.c_str(), 0757), 0); }, py, "with mode 0757"},
      {"the work folder open to its group", [&] { ASSERT_EQ(::chmod(work_.c_str(), 0770), 0); }, work_,
       "with mode 0770"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(work_.c_str(), 0700), 0);
    (void)base::RemoveAll(venv);
    ASSERT_TRUE(base::MkdirAll(venv + "/bin", 0700));
    ASSERT_TRUE(base::WriteFile(py, "#!/bin/sh\ntouch " + mark + "\nexit 1\n", 0700));
    ASSERT_TRUE(base::WriteFile(ready, "", 0600));
    c.plant();
    // The lock of the work folder's provisioning is taken first.
    const std::set<std::string> lock = {".qel-provision.lock"};
    const auto before = testsupport::Snapshot(work_, lock);
    auto got = ensureInterpreter(base::Context::Background(), work_, {{"requirements.txt", "pkg\n"}}, opts_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(
                  "qel: the agent's environment " + venv + " is not safe to use: " + c.entry + " is ", 0),
              0u)
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.says), std::string::npos) << got.error().message();
    EXPECT_FALSE(base::PathExists(mark));
    EXPECT_EQ(testsupport::Snapshot(work_, lock), before);
  }
  ASSERT_EQ(::chmod(work_.c_str(), 0700), 0);
}

// A pip run cut short (the run stopped while it installed) may have taken
// packages away that the stamp still vouches for: the next run installs
// its requirements again, even when they are those of the stamp.
TEST_F(PythonEnvTest, AnInstallCutShortIsNotTrustedAfterwards) {
  std::string first = makeWheel("qeltestpkg", "VALUE = 41");
  std::map<std::string, std::string> files = {{"requirements.txt", first + "\n"}};
  auto py = ensureInterpreter(base::Context::Background(), work_, files, opts_);
  ASSERT_TRUE(py) << py.error().message();
  std::string was = *base::ReadFile(stamp());

  // A wheel that is a FIFO keeps pip reading once it has named it; the run
  // is stopped then (and in any case within a minute).
  std::string stall = dir_ + "/qelstall-1.0-py3-none-any.whl";
  ASSERT_EQ(::mkfifo(stall.c_str(), 0600), 0);
  auto [bounded, stop_bounded] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto [ctx, cancel] = base::WithCancel(bounded);
  RunOptions stopped = opts_;
  bool cut = false;
  stopped.OnEvent = [&, cancel = cancel](const Event& e) {
    if (e.Stage == "installing requirements: qelstall") {
      cut = true;
      cancel();
    }
  };
  auto half = ensureInterpreter(ctx, work_, {{"requirements.txt", stall + "\n"}}, stopped);
  ASSERT_TRUE(cut);
  ASSERT_FALSE(half);
  EXPECT_EQ(*base::ReadFile(stamp()), was);
  // What pip had got to: the earlier package uninstalled.
  ASSERT_EQ(std::system(("rm -r " + work_ + "/venv/lib/python3*/site-packages/qeltestpkg*").c_str()), 0);

  auto again = ensureInterpreter(base::Context::Background(), work_, files, opts_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::system((*again + " -c 'import qeltestpkg; assert qeltestpkg.VALUE == 41'").c_str()), 0);
  EXPECT_EQ(*base::ReadFile(stamp()), was);
}

TEST(PipStage, NamesThePackagePipTakesUp) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Collecting requests", "installing requirements: requests"},
      {"Collecting requests==2.31.0 (from -r r.txt (line 1))", "installing requirements: requests"},
      {"Collecting Flask[async]>=2", "installing requirements: Flask"},
      {"Processing ./qeltestpkg-1.0-py3-none-any.whl (from -r /w/venv/requirements.txt (line 1))",
       "installing requirements: qeltestpkg"},
      {"Processing /src/mypkg", "installing requirements: mypkg"},
      {"Installing collected packages: idna, urllib3, requests", "installing requirements: idna, urllib3, requests"},
      {"  Downloading requests-2.31.0-py3-none-any.whl (62 kB)", ""},
      {"Requirement already satisfied: idna in ./venv/lib/python3.11/site-packages", ""},
      {"Successfully installed requests-2.31.0", ""},
      {"ERROR: No matching distribution found for requests", ""},
      {"Collecting ", ""},
      {"Collecting " + std::string(200, 'a'), "installing requirements: " + std::string(80, 'a') + "\u2026(truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipStage(c.line), c.want) << c.line;
}

// A command that marks its errors leads its failure with the last of them;
// the exit and the output follow. Output without such a line keeps the
// plain form, and every line reaches the caller as it comes.
TEST(RunProvision, TheLastErrorLineLeadsTheFailure) {
  std::vector<std::string> lines;
  auto st = runProvision(base::Context::Background(), "/bin/sh",
                         {"-c",
                          "echo 'WARNING: Retrying (Retry(total=4))'; echo 'ERROR: first'; "
                          "printf 'ERROR: No matching distribution found for requests\\r\\n'; exit 1"},
                         [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "ERROR: No matching distribution found for requests\nexit status 1\nWARNING: Retrying (Retry(total=4))\n"
            "ERROR: first\nERROR: No matching distribution found for requests");
  EXPECT_EQ(lines, (std::vector<std::string>{"WARNING: Retrying (Retry(total=4))", "ERROR: first",
                                             "ERROR: No matching distribution found for requests"}));
  auto plain = runProvision(base::Context::Background(), "/bin/sh", {"-c", "echo 'no such thing'; exit 3"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "exit status 3\nno such thing");
}

// What a provisioning command starts (venv's ensurepip, pip's builds) ends
// with it, in its group or not: gone by the time the command has returned.
TEST(RunProvision, WhatTheCommandStartedEndsWithIt) {
  std::vector<std::string> lines;
  auto st =
      runProvision(base::Context::Background(), "/bin/sh", {"-c", "sleep 600 & echo $!; setsid sleep 601 & echo $!"},
                   [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    pid_t pid = static_cast<pid_t>(std::stol(line));
    EXPECT_TRUE(testsupport::EndsWithin(pid, std::chrono::milliseconds(0))) << pid << " outlived its command";
    if (!testsupport::EndsWithin(pid, std::chrono::milliseconds(0))) ::kill(pid, SIGKILL);
  }
}

TEST_F(PythonEnvTest, AFailedVenvCreationReportsTheInterpreterAndItsOutput) {
  opts_.Python = "/nonexistent/python9";
  auto py = ensureInterpreter(base::Context::Background(), work_, {}, opts_);
  ASSERT_FALSE(py);
  EXPECT_EQ(py.error().message(),
            "qel: create venv (/nonexistent/python9): fork/exec /nonexistent/python9: no such file or directory\n");
}

TEST(BasePython, OptionThenEnvironmentThenCandidates) {
  RunOptions o;
  testsupport::ScopedEnv env;
  env.Set("QEL_PYTHON", " /opt/py/bin/python3 ");
  o.Python = "  ";
  EXPECT_EQ(basePython(o), "/opt/py/bin/python3");
  o.Python = " mypython ";
  EXPECT_EQ(basePython(o), "mypython");
  env.Unset("QEL_PYTHON");
  o.Python = "";
  EXPECT_EQ(basePython(o), "python3");
}

// Whether a thread of this process waits for the flock on `path`, held by
// the test through `held`: /proc/locks lists a blocked waiter with "->",
// its process and the inode; a waiter that looks again from time to time
// shows as a second descriptor of this process open on the file.
bool waitsForLock(const std::string& path, const base::FileLock& held) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line, want = " " + std::to_string(::getpid()) + " ", ino = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(want) != std::string::npos &&
        line.find(ino) != std::string::npos)
      return true;
  }
  if (!held.StillAt(path)) return false;
  int open_here = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat fd_st {};
    if (::stat(entry.path().c_str(), &fd_st) == 0 && fd_st.st_dev == st.st_dev && fd_st.st_ino == st.st_ino)
      open_here++;
  }
  return open_here >= 2;
}

// A removal holds the provisioning lock while it renames the agent's folder
// away: a run that waited for the lock, or one that comes after, is told
// and makes nothing where the folder was.
TEST_F(PythonEnvTest, AFolderTakenAwayWhileTheRunWaitedIsReported) {
  const std::string lock_path = work_ + "/.qel-provision.lock";
  auto held = base::FileLock::Acquire(nullptr, lock_path);
  ASSERT_TRUE(held.has_value());
  auto run =
      std::async(std::launch::async, [&] { return ensureInterpreter(base::Context::Background(), work_, {}, opts_); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waitsForLock(lock_path, *held) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waitsForLock(lock_path, *held));
  ASSERT_EQ(::rename(work_.c_str(), (dir_ + "/.removed-x").c_str()), 0);
  held = base::Fail(base::ErrNotExist);  // released
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = run.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrWorkFolderRemoved)) << got.error().message();
  EXPECT_FALSE(base::PathExists(work_));

  auto after = ensureInterpreter(base::Context::Background(), work_, {}, opts_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrWorkFolderRemoved)) << after.error().message();
  EXPECT_FALSE(base::PathExists(work_));
}

// A run keeps the provisioning lock, shared, until its interpreter has
// started: a removal (an exclusive taker) waits for that start; a caller
// that asks for no start lock leaves the lock free.
TEST_F(PythonEnvTest, TheLockIsKeptSharedUntilTheInterpreterHasStarted) {
  const std::string lock_path = work_ + "/.qel-provision.lock";
  auto exclusiveIsFree = [&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  auto sharedIsFree = [&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  for (bool made : {false, true}) {
    SCOPED_TRACE(made ? "an environment that is ready" : "an environment made for the run");
    std::optional<base::FileLock> start;
    auto py = ensureInterpreter(base::Context::Background(), work_, {}, opts_, &start);
    ASSERT_TRUE(py) << py.error().message();
    ASSERT_TRUE(start.has_value());
    EXPECT_TRUE(start->StillAt(lock_path));
    EXPECT_FALSE(exclusiveIsFree());
    EXPECT_TRUE(sharedIsFree());
    start.reset();
    EXPECT_TRUE(exclusiveIsFree());
  }
  auto py = ensureInterpreter(base::Context::Background(), work_, {}, opts_);
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_TRUE(exclusiveIsFree());
}

// A run that waits while another process prepares the same environment
// still answers to its own context: stopped, or past its deadline, it
// gives up the wait instead of waiting out the other install.
TEST_F(PythonEnvTest, AWaitForAnotherRunsPreparationEndsWithTheContext) {
  const std::string lock_path = work_ + "/.qel-provision.lock";
  struct Case {
    std::string name;
    std::function<base::ContextWithCancel()> make;
    const base::Error* want;
  } cases[] = {
      {"stopped",
       [] {
         auto c = base::WithCancel(base::Context::Background());
         c.cancel();
         return c;
       },
       &base::ErrCanceled},
      {"deadline", [] { return base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200)); },
       &base::ErrDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = base::FileLock::Acquire(nullptr, lock_path);
    ASSERT_TRUE(held.has_value());
    auto ctx = c.make();
    auto run = std::async(std::launch::async, [&] { return ensureInterpreter(ctx.ctx, work_, {}, opts_); });
    bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    held = base::Fail(base::ErrNotExist);  // released, so a wait that ignored the context ends too
    ASSERT_TRUE(ended) << "waited for the lock past the context's end";
    auto got = run.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    EXPECT_FALSE(base::PathExists(work_ + "/venv"));
  }
}

TEST(RunEnv, AllowListThenInterpreterSettingsThenBindings) {
  testsupport::ScopedEnv vars;
  vars.Set("LANG", "C.UTF-8");
  vars.Set("QEL_TOKEN", "secret");
  auto env = runEnv({{"API_KEY", "k"}, {"PATH", "/agent/bin"}, {"bad-name", "x"}, {"NL", "a\nb"}, {"CR", "a\rb"}});
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_EQ(env[0], "PYTHONUNBUFFERED=1");
  EXPECT_EQ(env[1], "PYTHONDONTWRITEBYTECODE=1");
  EXPECT_TRUE(has("LANG=C.UTF-8"));
  EXPECT_TRUE(has("API_KEY=k"));
  EXPECT_TRUE(has("CR=a\rb"));
  EXPECT_TRUE(has("PATH=/agent/bin"));
  size_t paths = 0;
  for (auto& e : env) {
    EXPECT_FALSE(base::HasPrefix(e, "QEL_TOKEN=")) << e;
    EXPECT_FALSE(base::HasPrefix(e, "HOME=")) << e;
    EXPECT_FALSE(base::HasPrefix(e, "NL=")) << e;
    EXPECT_FALSE(base::HasPrefix(e, "bad-name=")) << e;
    if (base::HasPrefix(e, "PATH=")) paths++;
  }
  EXPECT_EQ(paths, 1u);
}

}  // namespace
}  // namespace qel
