#include "qel/home/home_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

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
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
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

}  // namespace
}  // namespace qel
