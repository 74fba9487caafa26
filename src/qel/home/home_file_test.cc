#include "qel/home/home_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qel {
namespace {

using testsupport::Entries;
using testsupport::ModeOf;
using testsupport::ReadAll;

constexpr LockedHomeFile::Spec kSpec{
    .name = "counter.json", .lock_name = ".counter.lock", .max_bytes = 64, .label = "counter", .mode = 0600};

// Whether another open of `path` could take its flock now: flocks belong
// to open files, so a second open in this process meets the holder just
// as another process would.
bool flockFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  int err = errno;
  ::close(fd);
  EXPECT_TRUE(free || err == EWOULDBLOCK) << err;
  return free;
}

// Adds one to the number in the file under a create lock, `n` times.
void bump(LockedHomeFile& f, int n) {
  for (int i = 0; i < n; i++) {
    auto lock = f.Lock(LockedHomeFile::Mode::kCreate);
    ASSERT_TRUE(lock) << lock.error().message();
    auto text = f.Read();
    ASSERT_TRUE(text) << text.error().message();
    int v = *text ? std::stoi(**text) : 0;
    ASSERT_TRUE(f.Write(std::to_string(v + 1)));
  }
}

TEST(LockedHomeFile, CreateLockMakesTheMissingFolderAndExcludesOtherProcesses) {
  testsupport::TempHome home("a/b/home");
  LockedHomeFile f(kSpec);
  {
    auto lock = f.Lock(LockedHomeFile::Mode::kCreate);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(ModeOf(home.path()), 0700u);
    EXPECT_EQ(Entries(home.path()), std::vector<std::string>{".counter.lock"});
    EXPECT_EQ(ModeOf(base::JoinPath(home.path(), ".counter.lock")), 0600u);
    EXPECT_FALSE(flockFree(base::JoinPath(home.path(), ".counter.lock")));
  }
  EXPECT_TRUE(flockFree(base::JoinPath(home.path(), ".counter.lock")));
}

TEST(LockedHomeFile, ReadAndChangeLocksMakeNothing) {
  testsupport::TempHome home("missing");
  LockedHomeFile f(kSpec);
  for (auto mode : {LockedHomeFile::Mode::kRead, LockedHomeFile::Mode::kChange}) {
    auto lock = f.Lock(mode);
    ASSERT_TRUE(lock) << lock.error().message();
    auto text = f.Read();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, std::nullopt);
  }
  EXPECT_FALSE(base::PathExists(home.path()));
  // With the folder there, a change takes the flock (and makes its file);
  // a reader shares it once it exists.
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  ASSERT_TRUE(f.Lock(LockedHomeFile::Mode::kRead));
  EXPECT_TRUE(Entries(home.path()).empty());
  {
    auto change = f.Lock(LockedHomeFile::Mode::kChange);
    ASSERT_TRUE(change);
    EXPECT_FALSE(flockFree(base::JoinPath(home.path(), ".counter.lock")));
  }
  auto lock = f.Lock(LockedHomeFile::Mode::kRead);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(flockFree(base::JoinPath(home.path(), ".counter.lock")));
}

TEST(LockedHomeFile, ProcessesAndThreadsThatStartWithoutAFolderLoseNoChange) {
  testsupport::TempHome home("not/yet");
  constexpr int kRounds = 150;
  LockedHomeFile f(kSpec);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A process of its own with its own mutex; two threads in it.
    LockedHomeFile mine(kSpec);
    std::thread t([&] { bump(mine, kRounds); });
    bump(mine, kRounds);
    t.join();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::thread t([&] { bump(f, kRounds); });
  bump(f, kRounds);
  t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(base::JoinPath(home.path(), "counter.json")), std::to_string(4 * kRounds));
}

TEST(LockedHomeFile, WriteSetsTheModeAndReadKeepsTheLimit) {
  testsupport::TempHome home("h");
  LockedHomeFile f(kSpec);
  ASSERT_TRUE(f.Write("{\"a\":1}"));
  std::string path = base::JoinPath(home.path(), "counter.json");
  EXPECT_EQ(*f.Path(), path);
  EXPECT_EQ(ReadAll(path), "{\"a\":1}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home.path()), 0700u);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(f.Write("2"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(**f.Read(), "2");
  EXPECT_EQ(Entries(home.path()), std::vector<std::string>{"counter.json"});

  ASSERT_TRUE(base::WriteFile(path, std::string(65, 'x'), 0600));
  auto big = f.Read();
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(base::ErrTooLarge));
  EXPECT_TRUE(big.error().message().starts_with("qel: read counter: ")) << big.error().message();
  ASSERT_TRUE(base::WriteFile(path, std::string(64, 'x'), 0600));
  EXPECT_EQ(**f.Read(), std::string(64, 'x'));
}

TEST(LockedHomeFile, ErrorsCarryTheLabel) {
  testsupport::TempHome home("h");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home.path(), "counter.json"), 0700));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home.path(), ".counter.lock"), 0700));
  LockedHomeFile f(kSpec);
  auto lock = f.Lock(LockedHomeFile::Mode::kCreate);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("qel: lock counter: open ")) << lock.error().message();
  auto read = f.Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("qel: read counter: ")) << read.error().message();
  auto write = f.Write("1");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message().starts_with("qel: write counter: ")) << write.error().message();

  LockedHomeFile::Spec bare = kSpec;
  bare.label_write_errors = false;
  LockedHomeFile unlabelled(bare);
  auto raw = unlabelled.Write("1");
  ASSERT_FALSE(raw);
  // The atomic write's own text, as the labelled one carries it.
  EXPECT_TRUE(raw.error().message().starts_with("rename ")) << raw.error().message();
  EXPECT_TRUE(write.error().message().starts_with("qel: write counter: rename ")) << write.error().message();
}

TEST(LockedHomeFile, WithoutALockFileTheLockIsThisProcesssOnly) {
  testsupport::TempHome home("h");
  LockedHomeFile::Spec spec = kSpec;
  spec.lock_name = "";
  LockedHomeFile f(spec);
  for (auto mode : {LockedHomeFile::Mode::kRead, LockedHomeFile::Mode::kChange, LockedHomeFile::Mode::kCreate}) {
    ASSERT_TRUE(f.Lock(mode));
  }
  EXPECT_EQ(ModeOf(home.path()), 0700u);  // kCreate still makes the folder
  EXPECT_TRUE(Entries(home.path()).empty());
}

TEST(LockedHomeFile, AFolderThatCannotBeMade) {
  testsupport::TempHome home("blocked/home");
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.root(), "blocked"), "a file", 0600));
  LockedHomeFile f(kSpec);
  auto create = f.Lock(LockedHomeFile::Mode::kCreate);
  ASSERT_FALSE(create);
  EXPECT_TRUE(create.error().message().starts_with("qel: create config dir: ")) << create.error().message();
  auto write = f.Write("1");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message().starts_with("qel: create config dir: ")) << write.error().message();
}

// A process killed between an atomic write and its rename leaves its
// temporary file, with a copy of what it wrote, for good: the next holder
// of a change lock takes it away. Readers leave it (another process may be
// writing), as does a file without a lock file, whose writers this lock
// does not order.
TEST(LockedHomeFile, ChangeLocksRemoveWhatInterruptedWritesLeft) {
  testsupport::TempHome home("h");
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  auto at = [&](std::string_view name) { return base::JoinPath(home.path(), name); };
  const std::vector<std::string> others = {
      ".counter.json.tmp-",        // no suffix: not a name the write makes
      "counter.json.tmp-1a2b",     // not hidden
      ".other.json.tmp-1a2b",      // another file's
      ".counter.json.tmp-folder",  // a folder
      ".counter.lock",
      "counter.json",
  };
  for (const auto& name : others) {
    if (name.ends_with("folder")) {
      ASSERT_TRUE(base::MkdirAll(at(name), 0700));
    } else {
      ASSERT_TRUE(base::WriteFile(at(name), "x", 0600));
    }
  }
  auto leave = [&] {
    ASSERT_TRUE(base::WriteFile(at(".counter.json.tmp-0123456789ab"), "{\"sealed\":1}", 0600));
    ASSERT_TRUE(base::WriteFile(at(".counter.json.tmp-ba9876543210"), "", 0600));
  };
  auto withLeftovers = [&] {
    std::vector<std::string> want = others;
    want.push_back(".counter.json.tmp-0123456789ab");
    want.push_back(".counter.json.tmp-ba9876543210");
    std::sort(want.begin(), want.end());
    return want;
  };
  std::vector<std::string> cleaned = others;
  std::sort(cleaned.begin(), cleaned.end());

  LockedHomeFile f(kSpec);
  for (auto mode : {LockedHomeFile::Mode::kChange, LockedHomeFile::Mode::kCreate}) {
    leave();
    ASSERT_TRUE(f.Lock(LockedHomeFile::Mode::kRead));
    EXPECT_EQ(Entries(home.path()), withLeftovers());
    {
      auto lock = f.Lock(mode);
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_EQ(Entries(home.path()), cleaned) << static_cast<int>(mode);
    }
  }

  LockedHomeFile::Spec spec = kSpec;
  spec.lock_name = "";
  LockedHomeFile unlocked(spec);
  leave();
  ASSERT_TRUE(unlocked.Lock(LockedHomeFile::Mode::kChange));
  EXPECT_EQ(Entries(home.path()), withLeftovers());
}

// A home folder this user may read but not write (mounted read-only,
// made read-only by its owner) is still read under the lock: the lock
// file is opened read-only and the flock taken on that.
TEST(LockedHomeFile, ReadLockHoldsInAHomeThatCannotBeWritten) {
  testsupport::RunUnprivileged([](const std::string& dir) {
    std::string home = base::JoinPath(dir, "home");
    testsupport::ScopedEnv env;
    env.Set("QEL_HOME", home);
    LockedHomeFile f(kSpec);
    {
      auto lock = f.Lock(LockedHomeFile::Mode::kCreate);
      ASSERT_TRUE(lock) << lock.error().message();
      ASSERT_TRUE(f.Write("7"));
    }
    std::string lock_file = base::JoinPath(home, ".counter.lock");
    ASSERT_EQ(::chmod(lock_file.c_str(), 0400), 0);
    ASSERT_EQ(::chmod(base::JoinPath(home, "counter.json").c_str(), 0400), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
    {
      auto lock = f.Lock(LockedHomeFile::Mode::kRead);
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_FALSE(flockFree(lock_file));
      auto text = f.Read();
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(**text, "7");
    }
    EXPECT_TRUE(flockFree(lock_file));
    // A change is refused as before, and names the lock.
    auto change = f.Lock(LockedHomeFile::Mode::kChange);
    ASSERT_FALSE(change);
    EXPECT_TRUE(change.error().message().starts_with("qel: lock counter: open ")) << change.error().message();
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  });
}

}  // namespace
}  // namespace qel
