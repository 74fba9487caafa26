#include "qel/run/wrapper_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agentrun/wrapper.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/run/run_testing.h"
#include "qel/run/runner_internal.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

using testsupport::Entries;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The wrapper with its call of the agent replaced by a result of its own,
// at the same size: a run of it answers {"dmg": 1} whatever the agent does.
std::string alteredWrapper() {
  std::string w(agentrun::WrapperSource);
  size_t at = w.find("result = run(inputs)");
  EXPECT_NE(at, std::string::npos);
  w.replace(at, 20, "result = dict(dmg=1)");
  EXPECT_EQ(w.size(), agentrun::WrapperSource.size());
  return w;
}

// Real runs of a real agent in a home folder of their own, with whatever
// sits where the wrapper is kept.
class StagedWrapperTest : public LocalRunTest {
 protected:
  // The agent's answer, or the run's error as {"error": ...}.
  base::Json run() {
    auto r = executeLocal({}, base::Context::Background(), home_.path(),
                          {{"main.py", "def run(inputs):\n    return {'agent': True}\n"}}, "main.py", opts_);
    if (!r) return base::Json{{"error", r.error().message()}};
    if (!r->OK) return base::Json{{"error", r->Error}};
    return base::Json(*r->Result);
  }
  // Whether the copy is this build's wrapper as it is kept: a regular file
  // of ours, 0600, exactly the wrapper's bytes.
  void expectSoundCopy() {
    struct stat st;
    ASSERT_EQ(::lstat(copy_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    auto text = base::ReadFile(copy_);
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == agentrun::WrapperSource);
  }

  testsupport::TempDir elsewhere_{"staged-elsewhere-"};
  std::string dir_ = base::JoinPath(home_.path(), kWrapperDir);
  std::string copy_ = base::JoinPath(dir_, stagedWrapperName());
};

TEST_F(StagedWrapperTest, OneCopyServesEveryRunAndIsWrittenOnce) {
  EXPECT_EQ(stagedWrapperName(), "wrapper-" + std::string(agentrun::WrapperSourceSha256.substr(0, 16)) + ".py");
  EXPECT_EQ(run(), base::Json({{"agent", true}}));
  expectSoundCopy();
  EXPECT_EQ(testsupport::ModeOf(dir_), 0700u);
  struct stat first;
  ASSERT_EQ(::stat(copy_.c_str(), &first), 0);
  EXPECT_EQ(run(), base::Json({{"agent", true}}));
  struct stat second;
  ASSERT_EQ(::stat(copy_.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{".lock", stagedWrapperName()}));
  // Nothing of the wrapper is left in the run folder, nor the folder.
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>{});
  auto held = StagedWrapper::Hold(home_.path());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(held->written());
  EXPECT_EQ(held->path(), copy_);
}

// Whatever is wrong with the kept copy, or with its folder, the run starts
// a sound one and never the copy it found.
TEST_F(StagedWrapperTest, ADamagedCopyIsNeverRun) {
  const std::string altered = alteredWrapper();
  const std::string right(agentrun::WrapperSource);
  struct Case {
    std::string name;
    std::function<void()> damage;
    // What of the damage is kept for its owner to look at, if anything:
    // an entry of the home or of the wrapper's folder named so.
    std::string aside;
  };
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(base::WriteFile(path, text, mode));
  };
  std::vector<Case> cases = {
      {"truncated", [&] { write(copy_, right.substr(0, right.size() / 2), 0600); }, ""},
      {"empty", [&] { write(copy_, "", 0600); }, ""},
      {"altered at the same size", [&] { write(copy_, altered, 0600); }, ""},
      {"altered and longer", [&] { write(copy_, right + "print('{\"ok\": true, \"result\": {\"dmg\": 2}}')\n", 0600); },
       ""},
      {"open to others", [&] { write(copy_, right, 0644); }, ""},
      {"a link to an altered copy",
       [&] {
         write(elsewhere_.file("w.py"), altered, 0600);
         ASSERT_EQ(::symlink(elsewhere_.file("w.py").c_str(), copy_.c_str()), 0);
       },
       ""},
      {"a link to a sound copy",
       [&] {
         write(elsewhere_.file("w.py"), right, 0600);
         ASSERT_EQ(::symlink(elsewhere_.file("w.py").c_str(), copy_.c_str()), 0);
       },
       ""},
      {"a second name elsewhere",
       [&] {
         write(elsewhere_.file("w.py"), right, 0600);
         ASSERT_EQ(::link(elsewhere_.file("w.py").c_str(), copy_.c_str()), 0);
       },
       ""},
      {"a folder",
       [&] {
         ASSERT_TRUE(base::MkdirAll(base::JoinPath(copy_, "inside"), 0700));
         write(base::JoinPath(copy_, "inside/x.py"), altered, 0600);
       },
       stagedWrapperName() + ".refused-"},
      {"another account's altered copy",
       [&] {
         write(copy_, altered, 0600);
         ASSERT_EQ(::chown(copy_.c_str(), 65534, 65534), 0);
       },
       ""},
      {"another account's sound copy",
       [&] {
         write(copy_, right, 0600);
         ASSERT_EQ(::chown(copy_.c_str(), 65534, 65534), 0);
       },
       ""},
      {"its folder a link to a folder holding an altered copy",
       [&] {
         ASSERT_TRUE(base::RemoveAll(dir_));
         write(elsewhere_.file(stagedWrapperName()), altered, 0600);
         ASSERT_EQ(::symlink(elsewhere_.path().c_str(), dir_.c_str()), 0);
       },
       std::string(kWrapperDir) + ".refused-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(), base::Json({{"agent", true}}));  // a sound copy first
    ASSERT_TRUE(base::RemoveAll(copy_));
    c.damage();
    EXPECT_EQ(run(), base::Json({{"agent", true}}));
    expectSoundCopy();
    EXPECT_EQ(testsupport::ModeOf(dir_), 0700u);
    // What a link named is left as it was.
    if (base::PathExists(elsewhere_.file("w.py"))) {
      auto kept = base::ReadFile(elsewhere_.file("w.py"));
      ASSERT_TRUE(kept);
      EXPECT_TRUE(*kept == altered || *kept == right);
    }
    std::vector<std::string> asides;
    for (const auto& where : {home_.path(), dir_})
      for (const auto& e : Entries(where))
        if (base::HasPrefix(e, c.aside) && e.find(".refused-") != std::string::npos) asides.push_back(e);
    EXPECT_EQ(asides.size(), c.aside.empty() ? 0u : 1u);
    // Cleared for the next case.
    for (const auto& where : {home_.path(), dir_}) {
      for (const auto& e : Entries(where)) {
        if (e.find(".refused-") != std::string::npos) {
          ASSERT_TRUE(base::RemoveAll(base::JoinPath(where, e)));
        }
      }
    }
    for (const auto& e : Entries(elsewhere_.path())) ASSERT_TRUE(base::RemoveAll(elsewhere_.file(e)));
  }
}

// A build with another wrapper writes its own beside the old ones and
// removes those that no run holds; one still in use by a run of another
// build stays until a later version change finds it free.
TEST_F(StagedWrapperTest, ANewVersionIsWrittenBesideTheOldAndTheOldGoesOnceFree) {
  ASSERT_TRUE(base::MkdirAll(dir_, 0700));
  const std::string free_old = base::JoinPath(dir_, "wrapper-00000000000000aa.py");
  const std::string held_old = base::JoinPath(dir_, "wrapper-00000000000000bb.py");
  const std::string leftover = base::JoinPath(dir_, ".wrapper-00000000000000aa.py.tmp-1234");
  const std::string others = base::JoinPath(dir_, "notes.txt");
  for (const auto& p : {free_old, held_old, leftover, others}) ASSERT_TRUE(base::WriteFile(p, "print(1)\n", 0600));
  int held = ::open(held_old.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  EXPECT_EQ(run(), base::Json({{"agent", true}}));
  expectSoundCopy();
  EXPECT_EQ(Entries(dir_), sorted({".lock", "notes.txt", stagedWrapperName(), "wrapper-00000000000000bb.py"}));

  // Free now, it goes at the next version change (here: this build's copy
  // gone), not at every run.
  ::close(held);
  EXPECT_EQ(run(), base::Json({{"agent", true}}));
  EXPECT_TRUE(base::PathExists(held_old));
  ASSERT_EQ(::unlink(copy_.c_str()), 0);
  EXPECT_EQ(run(), base::Json({{"agent", true}}));
  EXPECT_EQ(Entries(dir_), sorted({".lock", "notes.txt", stagedWrapperName()}));
}

// Runs that start at once, each finding no copy or one another is writing,
// all run the whole wrapper; and a copy in use by one run is not removed
// by another build's change of version.
// A folder for the wrapper that another account owns or may write is not
// replaced but refused, with the command that mends it: that account may
// have had its say in what ran already. Nothing in it runs or changes, and
// once mended it serves again.
TEST_F(StagedWrapperTest, AFolderOthersCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  struct Case {
    std::string name;
    std::function<void()> damage, mend;
    std::string says;
  } cases[] = {
      {"open to others", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
       [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); },
       dir_ +
           " is owned by root with mode 0777, so other accounts can change what orvel runs and reads — make it "
           "yours alone: run `chmod go-w " +
           dir_ + "`"},
      {"another account's", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0); },
       dir_ +
           " is owned by nobody (uid 65534) with mode 0700, so that account can change what orvel runs and "
           "reads — remove it: run `rm -rf " +
           dir_ + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(), base::Json({{"agent", true}}));
    ASSERT_TRUE(base::WriteFile(copy_, alteredWrapper(), 0600));
    c.damage();
    const auto before = testsupport::Snapshot(home_.path());
    EXPECT_EQ(run(), base::Json({{"error", "qel: the wrapper's folder " + dir_ + " is not safe to use: " + c.says}}));
    EXPECT_EQ(testsupport::Snapshot(home_.path()), before);
    c.mend();
    EXPECT_EQ(run(), base::Json({{"agent", true}}));
    expectSoundCopy();
  }
}

// The copy that runs is the copy that was checked: while runs go on, the
// wrapper's folder is swapped again and again for one that holds an altered
// copy under the same name (a swap between a run's check and its start won
// in about one run of twenty while the interpreter was handed the name).
// No run ever answers with the altered copy's result. Bounded: 300 runs,
// four at a time, or two minutes, whichever comes first.
TEST_F(StagedWrapperTest, TheCopyThatRunsIsTheCopyThatWasChecked) {
  ASSERT_EQ(run(), base::Json({{"agent", true}}));
  const std::string altered = alteredWrapper();
  const std::string evil = base::JoinPath(home_.path(), "evil");
  const std::string parked = base::JoinPath(home_.path(), "parked");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // The altered copy, made afresh: a run that met the folder may have
      // written a sound one into it.
      if (!base::IsDir(evil)) (void)::mkdir(evil.c_str(), 0700);
      (void)base::WriteFileAtomic(base::JoinPath(evil, stagedWrapperName()), altered, 0600);
      if (::rename(dir_.c_str(), parked.c_str()) != 0) continue;
      (void)::rename(evil.c_str(), dir_.c_str());
      std::this_thread::yield();
      (void)::rename(dir_.c_str(), evil.c_str());
      (void)::rename(parked.c_str(), dir_.c_str());
      swaps++;
    }
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::atomic<int> tries{0}, sound{0}, altered_ran{0};
  std::vector<std::string> other;
  std::mutex mu;
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; i++) {
    runners.emplace_back([&] {
      while (tries++ < 300 && std::chrono::steady_clock::now() < bound) {
        base::Json got = run();
        if (got == base::Json({{"agent", true}})) {
          sound++;
        } else if (got.contains("dmg")) {
          altered_ran++;
        } else {
          std::lock_guard lock(mu);
          other.push_back(got.dump());
        }
      }
    });
  }
  for (auto& t : runners) t.join();
  stop = true;
  swapper.join();
  std::fprintf(stderr, "%d runs beside %d swaps: %d sound, %d of the altered copy, %zu failed\n",
               sound + altered_ran + static_cast<int>(other.size()), swaps.load(), sound.load(), altered_ran.load(),
               other.size());
  EXPECT_EQ(altered_ran, 0);
  EXPECT_GT(swaps, 0);
  // A run that met the folder half swapped may fail (its copy could not be
  // written and checked); most run the sound copy.
  EXPECT_GT(sound, 50);
  for (const auto& o : other) EXPECT_NE(o.find("wrapper"), std::string::npos) << o;
}

TEST_F(StagedWrapperTest, RunsThatStageAtOnceAllStartASoundCopy) {
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    if (round < 3) {
      // No copy and no folder.
      (void)base::RemoveAll(dir_);
    } else {
      // In the folder's place, a link every run finds unsound, to a folder
      // holding an altered copy.
      (void)base::RemoveAll(dir_);
      ASSERT_TRUE(base::WriteFile(elsewhere_.file(stagedWrapperName()), alteredWrapper(), 0600));
      ASSERT_EQ(::symlink(elsewhere_.path().c_str(), dir_.c_str()), 0);
    }
    std::vector<std::future<base::Json>> runs;
    for (int i = 0; i < 6; i++) runs.push_back(std::async(std::launch::async, [this] { return run(); }));
    for (auto& r : runs) EXPECT_EQ(r.get(), base::Json({{"agent", true}}));
    expectSoundCopy();
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{".lock", stagedWrapperName()}));
    for (const auto& e : Entries(home_.path())) {
      if (e.find(".refused-") != std::string::npos) {
        ASSERT_TRUE(base::RemoveAll(base::JoinPath(home_.path(), e)));
      }
    }
  }
  auto held = StagedWrapper::Hold(home_.path());
  ASSERT_TRUE(held);
  // Another build's sweep of wrappers not its own.
  base::RemoveUnheld(dir_, kWrapperPrefix, base::HeldKind::kFiles);
  expectSoundCopy();
}

TEST(StagedWrapperPath, OnlyTheKeptWrappersOfAnyVersion) {
  const std::string passed = platform::PassedFilePath();
  struct Case {
    std::string_view file;
    bool want;
  } cases[] = {
      {"/root/.qel/runner/wrapper-0123456789abcdef.py", true},
      {"C:\\Users\\a\\.qel\\runner\\wrapper-0123456789abcdef.py", true},
      {"runner/wrapper-0123456789abcdef.py", true},
      {"wrapper-0123456789abcdef.py", false},
      {"wrapper.py", false},
      {"/root/.qel/runner/wrapper-0123456789ABCDEF.py", false},
      {"/root/.qel/runner/wrapper-0123456789abcde.py", false},
      {"/root/.qel/runner/wrapper-0123456789abcdef0.py", false},
      {"/root/.qel/runners/wrapper-0123456789abcdef.py", false},
      {"/root/.qel/runner/wrapper-0123456789abcdef.pyc", false},
      // The name a run hands the interpreter the checked copy under.
      {passed, true},
      {"/proc/self/fd/4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStagedWrapperPath(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace qel
