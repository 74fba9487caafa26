#include "qel/run/wrapper_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

#include "agentrun/wrapper.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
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
      {"its folder another account's",
       [&] {
         write(copy_, altered, 0600);
         ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
       },
       std::string(kWrapperDir) + ".refused-"},
      {"its folder open to others",
       [&] {
         write(copy_, altered, 0600);
         ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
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
TEST_F(StagedWrapperTest, RunsThatStageAtOnceAllStartASoundCopy) {
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    if (round < 3) {
      // No copy and no folder.
      (void)base::RemoveAll(dir_);
    } else {
      // A folder every run finds unsound, holding an altered copy.
      ASSERT_TRUE(base::MkdirAll(dir_, 0700));
      ASSERT_TRUE(base::WriteFile(copy_, alteredWrapper(), 0600));
      ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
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
  };
  for (const auto& c : cases) EXPECT_EQ(isStagedWrapperPath(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace qel
