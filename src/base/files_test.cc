/*
 * Exercises the file helpers against the real file system: atomic and plain writes, bounded reads,
 * directory listing, making and removing trees, and the path functions that work on text. The
 * fixture gives a test its own temporary folder under a fixed umask and clears it afterwards, so
 * the modes and listings compared here rest on that setup. Failures are provoked for real with a
 * file size limit, FIFOs, links, permission bits and invalid descriptors. Many are matched by
 * exact message, so rewording an error in the helpers breaks these tests. Signal handlers, limits
 * and the umask belong to the whole process, so a test that changes one puts it back.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using testsupport::Entries;
using testsupport::ModeOf;

// Relies on the atomic writer putting ".tmp-" somewhere in the names of its temporary files. Under
// another marker this would return false whatever was left behind, so the two must change
// together.
bool anyTemp(const std::string& dir) {
  for (const auto& n : Entries(dir))
    if (n.find(".tmp-") != std::string::npos) return true;
  return false;
}

// A fresh folder per test, with the umask most desktops use.
class FilesTest : public ::testing::Test {
 protected:
  // The umask is fixed before anything is created, so that the mode checks do not depend on the
  // shell that started the tests. The old value is kept for TearDown.
  void SetUp() override {
    old_umask_ = ::umask(022);
    // An empty TMPDIR counts as unset and falls back to /tmp.
    const char* t = std::getenv("TMPDIR");
    auto d = MakeTempDir(t && *t ? t : "/tmp", "base-files-test-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  // A test may leave its folder without write permission, which would stop its entries from being
  // unlinked, so the mode is opened up first. The removal is only an EXPECT, so the umask is
  // restored even when it fails.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    EXPECT_TRUE(RemoveAll(dir_));
    ::umask(old_umask_);
  }
  // The name may hold several components. JoinPath also cleans its result, so a trailing slash in
  // the name does not survive.
  std::string path(std::string_view name) const { return JoinPath(dir_, name); }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndSetsTheMode) {
  std::string p = path("config.json");
  // The first text is longer than the second, so that a leftover tail would show in the comparison
  // below.
  ASSERT_TRUE(WriteFileAtomic(p, "first, and rather long", 0600));
  EXPECT_EQ(*ReadFile(p), "first, and rather long");
  EXPECT_EQ(ModeOf(p), 0600u);

  // Loosens the mode, so that the 0600 expected after the next write can only come from that
  // write.
  ASSERT_TRUE(::chmod(p.c_str(), 0644) == 0);
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(ModeOf(p), 0600u) << "the mode is set even when the file existed";

  // The umask does not narrow the mode asked for.
  ASSERT_TRUE(WriteFileAtomic(p, "", 0666));
  EXPECT_EQ(*ReadFile(p), "");
  // Creating a file with 0666 under the fixture's umask of 022 would give 0644, so seeing 0666
  // proves the mode was set explicitly.
  EXPECT_EQ(ModeOf(p), 0666u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.json"}) << "no temporary file is left";
}

TEST_F(FilesTest, WriteFileAtomicFailureLeavesNoTempAndKeepsTheTarget) {
  // The target is a folder: the rename fails.
  std::string folder = path("vault.json");
  // The folder inside makes the target non-empty, and its survival shows that the target was not
  // replaced.
  ASSERT_TRUE(MkdirAll(JoinPath(folder, "inside"), 0700));
  auto st = WriteFileAtomic(folder, "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDir(JoinPath(folder, "inside")));
  EXPECT_FALSE(anyTemp(dir_)) << FormatList(Entries(dir_));

  // A write that fails halfway (the file size limit) keeps the old content.
  std::string p = path("mcp-servers.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old content", 0600));
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process. With the
  // signal ignored, the write fails with an error that the code under test can return.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Starts from the old limits so that only the soft one is lowered. A process without privileges
  // could not raise the hard limit again.
  struct rlimit small = old_limit;
  // Of the 100000 bytes written below, at most the first 4096 fit, so the failure comes after some
  // data has already been stored.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto big = WriteFileAtomic(p, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and the handler are back, because a failing ASSERT leaves the
  // function at once and would leave both changed for later tests.
  ASSERT_FALSE(big);
  EXPECT_EQ(*ReadFile(p), "old content");
  EXPECT_FALSE(anyTemp(dir_)) << FormatList(Entries(dir_));

  // A missing folder.
  auto missing = WriteFileAtomic(path("no/such/file"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // A folder we may not write to, met by a user without root (root may
  // write anyway).
  testsupport::RunUnprivileged([](const std::string& dir) {
    std::string ro = JoinPath(dir, "ro");
    ASSERT_TRUE(MkdirAll(ro, 0700));
    ASSERT_TRUE(WriteFile(JoinPath(ro, "f"), "keep", 0600));
    // Only the folder loses its write bit; the file in it stays writable by its owner. That is
    // enough to refuse an atomic write, which has to create and rename entries in the folder.
    ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
    auto refused = WriteFileAtomic(JoinPath(ro, "f"), "new", 0600);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().ends_with(": permission denied")) << refused.error().message();
    // Write permission on the folder is needed again before anyone can unlink the file in it.
    ASSERT_EQ(::chmod(ro.c_str(), 0700), 0);
    EXPECT_EQ(*ReadFile(JoinPath(ro, "f")), "keep");
    EXPECT_FALSE(anyTemp(ro));
  });
}

TEST_F(FilesTest, WriteFileAtomicReadersNeverSeeAPartialFile) {
  std::string p = path("install.json");
  std::vector<std::string> versions;
  // The versions differ in both letter and length, from 200000 bytes of 'a' to 203000 of 'd'. A
  // cut-off file or a mix of two versions therefore equals none of them.
  for (int i = 0; i < 4; i++) versions.push_back(std::string(200000 + i * 1000, static_cast<char>('a' + i)));
  ASSERT_TRUE(WriteFileAtomic(p, versions[0], 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = ReadFile(p);
      // A failed read counts as torn too: the name must lead to a complete file at any moment,
      // also while it is being replaced.
      if (!r || std::find(versions.begin(), versions.end(), *r) == versions.end()) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      // The offset by w makes the writers compete with different contents: writer 0 goes through
      // versions 0, 1, 2, 3 and writer 3 through 3, 0, 1, 2. Together they make 80 replacements.
      for (int i = 0; i < 20; i++) EXPECT_TRUE(WriteFileAtomic(p, versions[(w + i) % 4], 0600));
    });
  }
  // The writers are joined first so that the reader runs for as long as they do. The flag must be
  // set before the reader is joined, since nothing else ends its loop.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(anyTemp(dir_));
}

TEST_F(FilesTest, WriteFileTruncatesAndSetsTheModeOfAnExistingFile) {
  std::string p = path("vault.json");
  ASSERT_TRUE(WriteFile(p, "a longer first text", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  // Writing 5 bytes over 19 without truncating would leave "shortger first text". The mode needs
  // its own step as well, because the mode given to open applies only to a file it creates.
  ASSERT_TRUE(WriteFile(p, "short", 0600));
  EXPECT_EQ(*ReadFile(p), "short");
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST_F(FilesTest, ReadFileErrorsArePathErrors) {
  std::string p = path("absent");
  auto r = ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + p + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // A folder can be opened for reading, and only the read itself fails, which is why this message
  // starts with "read" and the one above with "open".
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": is a directory");
  auto l = ReadFileLimit(p, 10, FileKind::kRegular);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrNotExist));
}

// A descriptor is read to its end; the reader's interruptions are retried
// and its failures name what was read.
TEST(ReadAllTest, ReadsToTheEndWithinTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(200000, 'p');  // more than one read and more than the pipe holds
  std::thread writer([&] {
    // A write to a pipe may take only part of the data, so the loop goes on from where the last
    // one stopped. Closing the write end afterwards is what lets the reader see the end.
    for (size_t at = 0; at < big.size();) {
      ssize_t n = ::write(fds[1], big.data() + at, big.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  // The read must come before the join: the writer blocks once the pipe is full, and joining it
  // first would wait forever.
  auto all = ReadAll(fds[0], "the pipe");
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, big);

  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // what the reader returns in turn; "EINTR" and "EIO" fail once
    int64_t limit;
    std::string want;       // the text read, when no error
    std::string wantError;  // the error's text
    // Looked at only in cases that expect an error.
    bool tooLarge = false;
  };
  // The limit is inclusive: 2 + 2 bytes pass a limit of 4, while 2 + 3 do not. An interrupted read
  // must neither lose the "ab" before it nor end the text early.
  std::vector<Case> cases = {
      {"empty", {}, INT64_MAX, "", ""},
      {"interrupted reads are retried", {"ab", "EINTR", "cd"}, INT64_MAX, "abcd", ""},
      {"exactly at the limit", {"ab", "cd"}, 4, "abcd", ""},
      {"past the limit", {"ab", "cde"}, 4, "", "the pipe is over the limit of 4 bytes", true},
      {"a failed read", {"ab", "EIO"}, INT64_MAX, "", "read the pipe: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    // Stands in for read(2): one chunk per call, then 0 for the end of the input. A failure takes
    // its turn in the list like a chunk, so a retry after "EINTR" moves on to the next entry.
    ReadFunc read = [&](char* buf, size_t n) -> ssize_t {
      if (next == c.chunks.size()) return 0;
      const std::string& chunk = c.chunks[next++];
      if (chunk == "EINTR" || chunk == "EIO") {
        errno = chunk == "EINTR" ? EINTR : EIO;
        return -1;
      }
      // A chunk is handed over whole, so those in the table must be smaller than the buffer the
      // reader offers.
      EXPECT_LE(chunk.size(), n);
      std::copy(chunk.begin(), chunk.end(), buf);
      return static_cast<ssize_t>(chunk.size());
    };
    auto got = ReadAll(read, "the pipe", c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(next, c.chunks.size()) << "read to the end";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      // Also makes sure that an I/O error is not mistaken for an oversized input.
      EXPECT_EQ(got.error().Is(ErrTooLarge), c.tooLarge);
    }
  }

  // The second argument only labels the error; nothing is opened under that name, and the failure
  // comes from the descriptor -1.
  auto closed = ReadAll(-1, "/dev/stdin");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "read /dev/stdin: bad file descriptor");
}

TEST_F(FilesTest, ReadFileLimitAtAndPastTheLimit) {
  std::string p = path("data");
  ASSERT_TRUE(WriteFile(p, std::string(100, 'x'), 0600));
  for (auto kind : {FileKind::kRegular, FileKind::kRegularNoLink, FileKind::kAny}) {
    auto at = ReadFileLimit(p, 100, kind);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(at->size(), 100u);
    auto over = ReadFileLimit(p, 99, kind);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().Is(ErrTooLarge)) << over.error().message();
    // This wording gives the size of the file. For inputs whose size is not known beforehand, such
    // as /dev/zero below, the message names only the limit.
    EXPECT_EQ(over.error().message(), p + " is 100 bytes, over the limit of 99");
  }
  ASSERT_TRUE(WriteFile(p, "", 0600));
  // A limit of 0 still accepts an empty file.
  EXPECT_EQ(*ReadFileLimit(p, 0, FileKind::kRegular), "");

  // Files whose size says nothing: a device that never ends and a /proc file.
  auto zero = ReadFileLimit("/dev/zero", 1000, FileKind::kAny);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(ErrTooLarge));
  EXPECT_EQ(zero.error().message(), "/dev/zero is over the limit of 1000 bytes");
  // Files in /proc report a size of 0, so a reader that believed the size would return nothing.
  // Finding "Name:" shows that the content was read to get it.
  auto status = ReadFileLimit("/proc/self/status", 1 << 20, FileKind::kAny);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The reported size of 0 is within the limit of 10, so this refusal has to come from counting
  // the bytes actually read.
  auto small = ReadFileLimit("/proc/self/status", 10, FileKind::kAny);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(ErrTooLarge));
}

// Runs `read` on its own thread: a read that blocks (on a FIFO without a
// writer) fails the test instead of hanging it.
Result<std::string> boundedRead(const std::string& fifo, std::function<Result<std::string>()> read) {
  // The launch policy is needed: with the default one the call may be deferred, and wait_for would
  // then return at once without running it.
  auto f = std::async(std::launch::async, std::move(read));
  if (f.wait_for(10s) != std::future_status::ready) {
    // Opening and closing the write end releases a reader stuck on the FIFO, which then sees the
    // end of the input. O_NONBLOCK keeps this open from blocking in turn; it fails when no reader
    // is there.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    // The read may use the caller's variables by reference, so it has to finish before this
    // function returns.
    f.wait();
    ADD_FAILURE() << "the read blocked";
  }
  return f.get();
}

TEST_F(FilesTest, ReadFileLimitKindsRefuseWhatTheyDoNotAccept) {
  std::string target = path("target");
  ASSERT_TRUE(WriteFile(target, "secret", 0600));
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Makes the link and returns its path, so that the table below can create its links while it is
  // being filled.
  auto link = [&](const std::string& name, const std::string& to) {
    std::string l = path(name);
    EXPECT_EQ(::symlink(to.c_str(), l.c_str()), 0);
    return l;
  };
  const std::string ok = "ok", refused = "refused", too_large = "too large";
  // The kinds differ in two ways. A link to a regular file passes for kRegular but not for
  // kRegularNoLink, even through a second link. Devices pass the type check only for kAny, where
  // /dev/zero then runs into the limit of 100 bytes.
  struct Case {
    std::string path;
    std::string regular, no_link, any;  // "ok", "refused", "too large" or "" (not tried: it would block)
  } cases[] = {
      {target, ok, ok, ok},
      {link("to-target", target), ok, refused, ok},
      {link("to-link", path("to-target")), ok, refused, ok},
      {dir_, refused, refused, refused},
      {"/dev/zero", refused, refused, too_large},
      {link("to-zero", "/dev/zero"), refused, refused, too_large},
      {"/dev/null", refused, refused, ok},
      {fifo, refused, refused, ""},
      {link("to-fifo", fifo), refused, refused, ""},
      {path("absent"), refused, refused, refused},
  };
  for (const auto& c : cases) {
    for (auto [kind, want] : {std::pair{FileKind::kRegular, c.regular}, std::pair{FileKind::kRegularNoLink, c.no_link},
                              std::pair{FileKind::kAny, c.any}}) {
      if (want.empty()) continue;
      SCOPED_TRACE(c.path + " as kind " + std::to_string(static_cast<int>(kind)));
      auto r = boundedRead(fifo, [&, kind = kind] { return ReadFileLimit(c.path, 100, kind); });
      if (want == ok) {
        EXPECT_TRUE(r) << r.error().message();
      } else if (want == too_large) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrTooLarge)) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().Is(ErrTooLarge)) << r.error().message();
        // The error must name the path the caller gave, which for a link is the link and not its
        // target.
        EXPECT_NE(r.error().message().find(c.path), std::string::npos) << r.error().message();
      }
    }
  }
  EXPECT_EQ(ReadFileLimit(fifo, 100, FileKind::kRegular).error().message(), fifo + " is not a regular file");
}

// A secret is read only from a regular file of the running account,
// reached without a link: what another account could have put at its
// name is refused, with what it is instead, and left where it is.
TEST_F(FilesTest, ReadOwnSecretFileTakesOnlyThisAccountsRegularFiles) {
  const std::string own = path("own");
  // Written with 0644 so that the tightening to 0600 by the read can be seen.
  ASSERT_TRUE(WriteFile(own, "secret", 0644));
  auto got = ReadOwnSecretFile(own, 100, 0600);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "secret");
  EXPECT_EQ(ModeOf(own), 0600u);  // made the owner's alone again

  const std::string link = path("link"), fifo = path("fifo"), other = path("other");
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(other, "planted", 0600));
  // Giving a file to another uid takes root, so the case of a foreign owner joins the table only
  // then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path, said;
  };
  std::vector<Case> cases = {
      {link, link + " is a symbolic link"},
      {fifo, fifo + " is not a regular file"},
      {dir_, dir_ + " is not a regular file"},
  };
  if (root) cases.push_back({other, other + " is owned by uid 65534"});
  for (const Case& c : cases) {
    // Goes through boundedRead because of the FIFO, where a plain open for reading would wait for
    // a writer.
    auto r = boundedRead(fifo, [&] { return ReadOwnSecretFile(c.path, 100, 0600); });
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Is(ErrNotOwnFile)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.said);
  }
  if (root) {
    EXPECT_EQ(ModeOf(other), 0600u);
  }
  // An absent file is told apart from a refused one: the error is ErrNotExist, not ErrNotOwnFile.
  EXPECT_TRUE(ReadOwnSecretFile(path("absent"), 100, 0600).error().Is(ErrNotExist));
  // One byte over the limit of 100, in a file that passes the other checks.
  ASSERT_TRUE(WriteFile(own, std::string(101, 'x'), 0600));
  EXPECT_TRUE(ReadOwnSecretFile(own, 100, 0600).error().Is(ErrTooLarge));

  // Moved aside: under a new name beside it, the link itself and not what
  // it leads to.
  auto aside = MoveAside(link);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_TRUE(aside->starts_with(link + ".refused-")) << *aside;
  EXPECT_FALSE(PathExists(link));
  // lstat looks at the entry itself; stat would follow the link and report the regular file behind
  // it.
  struct stat st {};
  ASSERT_EQ(::lstat(aside->c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(PathExists(own));
  // Unlike RemoveAll, MoveAside treats a missing path as an error.
  EXPECT_FALSE(MoveAside(path("absent")));
}

TEST_F(FilesTest, ReadAllStopsOneBytePastTheLimit) {
  // In the oversized case the reader may close its end while the writer is still writing. Without
  // this the resulting SIGPIPE would kill the test process; with it, write returns EPIPE.
  auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  // The sizes cover an empty input, a small one, one exactly at the limit and one a single byte
  // past it.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{70000}, size_t{70001}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      std::string data(size, 'x');
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;  // the reader stopped: EPIPE
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fds[1]);
    });
    auto r = ReadAll(fds[0], "the pipe", 70000);
    ::close(fds[0]);
    // Joined only after the read end is closed: if ReadAll stopped early, a writer blocked on a
    // full pipe wakes up only through that close.
    writer.join();
    if (size <= 70000) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrTooLarge));
      EXPECT_EQ(r.error().message(), "the pipe is over the limit of 70000 bytes");
    }
  }
  ::signal(SIGPIPE, old_handler);
}

// The one lister: sorted names, never "." or "..", what the filter keeps
// with the type the listing gives, and an error for a folder it cannot
// read, never an empty list.
TEST_F(FilesTest, ReadDirNamesListsSortedWithTheFilterAndReportsErrors) {
  // The names are chosen to pin down byte order: '.' sorts before 'B', and 'B' before the
  // lower-case letters, which a locale's order need not do.
  for (const char* name : {"b", "a", ".hidden", "B", "ab"}) ASSERT_TRUE(WriteFile(path(name), "", 0600));
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  // The target is a regular file, yet the listing must report the link as kLink, so "l" is missing
  // from the regular files below.
  ASSERT_EQ(::symlink("a", path("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("p").c_str(), 0600), 0);
  using Names = std::vector<std::string>;
  // The file systems the tests run on give every entry's type.
  auto of = [](DirEntryType want) { return [want](std::string_view, DirEntryType t) { return t == want; }; };
  struct Case {
    const char* name;
    DirFilter filter;
    Names want;
  };
  const Case cases[] = {
      {"no filter", {}, {".hidden", "B", "a", "ab", "b", "d", "l", "p"}},
      {"by name", [](std::string_view n, DirEntryType) { return n.starts_with("a"); }, {"a", "ab"}},
      {"folders", of(DirEntryType::kDir), {"d"}},
      {"regular files", of(DirEntryType::kRegular), {".hidden", "B", "a", "ab", "b"}},
      {"links", of(DirEntryType::kLink), {"l"}},
      {"other", of(DirEntryType::kOther), {"p"}},
      {"none", [](std::string_view, DirEntryType) { return false; }, {}},
  };
  for (const Case& c : cases) {
    auto names = ReadDirNames(dir_, c.filter);
    ASSERT_TRUE(names) << c.name << ": " << names.error().message();
    EXPECT_EQ(*names, c.want) << c.name;
  }

  // Through a descriptor, read from its start each time.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both rounds use one descriptor, whose directory position stays at the end after a listing.
  // Without going back to the start, the second round would come out empty.
  for (int i = 0; i < 2; i++) {
    auto names = ReadDirNamesAt(fd, dir_, of(DirEntryType::kDir));
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, Names{"d"});
  }
  ::close(fd);

  auto missing = ReadDirNames(path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("gone") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  auto file = ReadDirNames(path("a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + path("a") + ": not a directory");
  // The path passed along with a descriptor appears in the error text, as "somewhere" shows.
  auto badFd = ReadDirNamesAt(-1, "somewhere");
  ASSERT_FALSE(badFd);
  EXPECT_EQ(badFd.error().message(), "open somewhere: bad file descriptor");
  // A folder its reader may not list.
  testsupport::RunUnprivileged([](const std::string& own) {
    std::string locked = JoinPath(own, "locked");
    // Mode 0300 allows entering the folder and creating entries in it, but not listing it.
    ASSERT_EQ(::mkdir(locked.c_str(), 0300), 0);
    auto names = ReadDirNames(locked);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), "open " + locked + ": permission denied");
  });
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithTheMode) {
  std::string deep = path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  // The parents made on the way get the requested mode too, not just the last folder.
  for (auto p : {path("a"), path("a/b"), deep}) EXPECT_EQ(ModeOf(p), 0700u) << p;
  ASSERT_TRUE(MkdirAll(path("s/t/"), 0755));
  EXPECT_EQ(ModeOf(path("s")), 0755u);
  EXPECT_EQ(ModeOf(path("s/t")), 0755u);

  // Existing folders are left as they are, and an existing path is fine.
  ASSERT_EQ(::chmod(path("a").c_str(), 0750), 0);
  // Adding "d" passes through "a", which must keep its 0750 and not be reset to 0700.
  ASSERT_TRUE(MkdirAll(path("a/b/c/d"), 0700));
  EXPECT_EQ(ModeOf(path("a")), 0750u);
  EXPECT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(MkdirAll(dir_, 0700));

  // Something else in the way is an error.
  ASSERT_TRUE(WriteFile(path("file"), "x", 0600));
  auto over_file = MkdirAll(path("file"), 0700);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().message(), "mkdir " + path("file") + ": not a directory");
  // The error names the component that is in the way, "file", and not the full path asked for.
  auto under_file = MkdirAll(path("file/sub/x"), 0700);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "mkdir " + path("file") + ": not a directory");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // Here mkdir reports that the name exists although no folder can be reached through it, so
  // "already exists" alone must not count as success.
  auto dangling = MkdirAll(path("dangling"), 0700);
  EXPECT_FALSE(dangling) << "a dangling link is not a folder";
  EXPECT_FALSE(IsDir(path("dangling")));
  EXPECT_FALSE(MkdirAll(path("dangling/sub"), 0700));

  // A link to a folder is a folder.
  ASSERT_EQ(::symlink(path("s").c_str(), path("to-s").c_str()), 0);
  EXPECT_TRUE(MkdirAll(path("to-s/new"), 0700));
  EXPECT_TRUE(IsDir(path("s/new")));
}

// The threads race to create the same four levels. One that finds a level just made by another
// must carry on, so all eight calls have to succeed.
TEST_F(FilesTest, MkdirAllFromManyThreads) {
  std::vector<std::future<Status>> results;
  for (int i = 0; i < 8; i++)
    results.push_back(std::async(std::launch::async, [&] { return MkdirAll(path("x/y/z/w"), 0700); }));
  for (auto& r : results) {
    auto st = r.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE(IsDir(path("x/y/z/w")));
}

TEST_F(FilesTest, RemoveAllRemovesTreesButNotWhatLinksPointTo) {
  ASSERT_TRUE(MkdirAll(path("tree/a/b"), 0700));
  ASSERT_TRUE(WriteFile(path("tree/a/b/f"), "x", 0600));
  ASSERT_TRUE(MkdirAll(path("outside"), 0700));
  ASSERT_TRUE(WriteFile(path("outside/keep"), "keep", 0600));
  // The link sits inside the tree and leads to a folder outside. Removal has to unlink it without
  // descending, or "keep" would be lost.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(path("tree")));
  EXPECT_FALSE(PathExists(path("tree")));
  EXPECT_EQ(*ReadFile(path("outside/keep")), "keep");
  EXPECT_TRUE(RemoveAll(path("tree"))) << "a missing path is not an error";
  ASSERT_TRUE(WriteFile(path("single"), "x", 0600));
  EXPECT_TRUE(RemoveAll(path("single")));
  EXPECT_FALSE(PathExists(path("single")));
}

TEST_F(FilesTest, MakeTempDirAndPathTests) {
  auto a = MakeTempDir(dir_, "run-");
  auto b = MakeTempDir(dir_, "run-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(HasPrefix(BaseName(*a), "run-"));
  EXPECT_EQ(DirName(*a), dir_);
  EXPECT_EQ(ModeOf(*a), 0700u);
  // The parent must already exist; it is not created on the way.
  EXPECT_FALSE(MakeTempDir(path("missing"), "x-"));

  ASSERT_TRUE(WriteFile(path("f"), "x", 0600));
  ASSERT_EQ(::symlink(path("f").c_str(), path("lf").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(IsRegularFile(path("f")));
  // A link is not a regular file here, even when it leads to one.
  EXPECT_FALSE(IsRegularFile(path("lf")));
  EXPECT_FALSE(IsRegularFile(dir_));
  EXPECT_TRUE(IsDir(dir_));
  EXPECT_FALSE(IsDir(path("f")));
  // Existence is a matter of the entry itself, so a link whose target is missing still exists.
  EXPECT_TRUE(PathExists(path("dangling")));
  EXPECT_FALSE(PathExists(path("nowhere")));
}

TEST(Paths, CleanJoinBaseDirAsGoFilepath) {
  // Base and dir are not derived from the cleaned path. For "/.." the clean form is "/", but the
  // base is "..". For "a/b/" the base ignores the trailing slash and gives "b", while dir cuts at
  // the last slash and gives "a/b".
  struct Case {
    std::string in, clean, base, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {".", ".", ".", "."},
      {"..", "..", "..", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"a", "a", "a", "."},
      {"a/", "a", "a", "a"},
      {"/a", "/a", "a", "/"},
      {"//a", "/a", "a", "/"},
      {"a/b", "a/b", "b", "a"},
      {"a/b/", "a/b", "b", "a/b"},
      {"/a/b//", "/a/b", "b", "/a/b"},
      {"/a/b/c", "/a/b/c", "c", "/a/b"},
      {"a//b/./c/", "a/b/c", "c", "a/b/c"},
      {"/../a", "/a", "a", "/"},
      {"/..", "/", "..", "/"},
      {"a/../..", "..", "..", "."},
      {"a/../b", "b", "b", "."},
      {"../../a/b/../c", "../../a/c", "c", "../../a"},
      {"abc/def/../../..", "..", "..", "."},
      {"./a", "a", "a", "."},
      {"a/.", "a", ".", "a"},
      {"...", "...", "...", "."},
      {".a/..b", ".a/..b", "..b", ".a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << "Clean(" << Quote(c.in) << ")";
    EXPECT_EQ(BaseName(c.in), c.base) << "Base(" << Quote(c.in) << ")";
    EXPECT_EQ(DirName(c.in), c.dir) << "Dir(" << Quote(c.in) << ")";
  }
  // Empty parts are dropped and the rest is joined and cleaned: "a" with "../../b" becomes
  // "a/../../b" and then "../b", while under a root the extra ".." vanishes, giving "/b". A
  // leading slash in the second part does not restart the path. Two empty parts give "", not the
  // "." of CleanPath.
  struct JoinCase {
    std::string a, b, want;
  } joins[] = {
      {"a", "b", "a/b"},        {"a", "", "a"},
      {"", "b", "b"},           {"", "", ""},
      {"/", "a", "/a"},         {"a/", "/b", "a/b"},
      {"a", "../b", "b"},       {"a", "../../b", "../b"},
      {"/a", "../../b", "/b"},  {"/home/u", ".orvel", "/home/u/.orvel"},
      {"a/b", "./c/", "a/b/c"}, {"", "/x", "/x"},
  };
  for (const auto& j : joins)
    EXPECT_EQ(JoinPath(j.a, j.b), j.want) << "Join(" << Quote(j.a) << ", " << Quote(j.b) << ")";

  EXPECT_EQ(*AbsPath("/a/../b/"), "/b");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The root folder is a case of its own, since adding "/y" to "/" would give "//y".
  EXPECT_EQ(*AbsPath("x/../y"), std::string(cwd) == "/" ? "/y" : std::string(cwd) + "/y");
  EXPECT_EQ(*AbsPath(""), CleanPath(cwd));
}

}  // namespace
}  // namespace base
