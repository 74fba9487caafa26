#include "qel/run/wrapper_stage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "agentrun/wrapper.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/home/trust.h"

namespace qel {

namespace {

constexpr size_t kNameDigits = 16;
// Taken by whoever writes a copy or removes old ones; a run that finds its
// copy sound takes only the copy's own shared lock.
constexpr std::string_view kWritersLock = ".lock";

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// The folder as a descriptor, when it is a folder of this account's (not a
// link) that group and others cannot write; -1 otherwise, errno set
// (ENOENT when it is missing, EPERM when it is not sound).
int openSoundDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The copy `name` in `dir_fd`, held shared, when it is the wrapper whole
// (see StagedWrapper); -1 otherwise.
int holdIfSound(int dir_fd, const std::string& name) {
  const std::string_view want = agentrun::WrapperSource;
  // Non-blocking, so that a pipe under the name cannot hold the open.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  auto refuse = [fd] {
    ::close(fd);
    return -1;
  };
  // Held before it is checked: a removal that came first leaves it
  // without a name, and none can come after.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return refuse();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_nlink != 1 || st.st_size != static_cast<off_t>(want.size()))
    return refuse();
  // One byte more than the wrapper, to see a file that grew since.
  char buf[16384];
  std::string big;
  char* data = buf;
  if (want.size() + 1 > sizeof buf) {
    big.resize(want.size() + 1);
    data = big.data();
  }
  size_t got = 0;
  while (got < want.size() + 1) {
    ssize_t n = ::pread(fd, data + got, want.size() + 1 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != want.size() || std::memcmp(data, want.data(), want.size()) != 0) return refuse();
  return fd;
}

// Makes `dir` a sound folder (see openSoundDir): made when missing, and
// whatever else is there (a file, a link, a folder of another account's or
// open to others) moved aside first.
base::Result<int> soundDir(const std::string& home, const std::string& dir) {
  for (int attempt = 0;; attempt++) {
    int fd = openSoundDir(dir);
    if (fd >= 0) return fd;
    int e = errno;
    if (attempt >= 3) return base::Fail(base::PathError("open", dir, e));
    if (e == ENOENT) {
      if (auto st = base::MkdirAll(home, 0700); !st) return base::Fail(st.error());
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
      continue;
    }
    auto aside = base::MoveAside(dir);
    if (!aside && !aside.error().Is(base::ErrNotExist)) return base::Fail(aside.error());
  }
}

// Under the writers' lock: writes the copy when it is still not sound,
// removes what other versions and interrupted writes left, and holds it.
base::Result<int> writeAndHold(const std::string& dir, int dir_fd, const std::string& name, bool& written) {
  auto lock = base::FileLock::Acquire(nullptr, base::JoinPath(dir, kWritersLock));
  if (!lock) return base::Fail(lock.error());
  // Another writer may have been first.
  if (int fd = holdIfSound(dir_fd, name); fd >= 0) return fd;
  const std::string path = base::JoinPath(dir, name);
  struct stat st;
  // A rename replaces a file or a link, never a folder.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    auto aside = base::MoveAside(path);
    if (!aside) return base::Fail(aside.error());
  }
  if (auto st = base::WriteFileAtomic(path, agentrun::WrapperSource, 0600); !st) return base::Fail(st.error());
  written = true;
  int fd = holdIfSound(dir_fd, name);
  if (fd < 0) return base::Fail(base::Errorf("{} does not hold the wrapper once written", path));
  // No writer is under way (this one holds their lock), so every temporary
  // file is a leftover; held copies are in use and stay.
  base::RemoveUnheld(dir, std::string(".") + std::string(kWrapperPrefix), base::HeldKind::kFiles);
  base::RemoveUnheld(dir, kWrapperPrefix, base::HeldKind::kFiles);
  return fd;
}

}  // namespace

std::string stagedWrapperName() {
  return std::string(kWrapperPrefix) + std::string(agentrun::WrapperSourceSha256.substr(0, kNameDigits)) + ".py";
}

base::Result<StagedWrapper> StagedWrapper::Hold(const std::string& home) {
  // A folder another account can change is refused, not replaced: that
  // account may have had its say in what ran from it already.
  if (auto trusted = CheckTrusted("the wrapper's folder", home, kWrapperDir); !trusted)
    return base::Fail(trusted.error());
  const std::string dir = base::JoinPath(home, kWrapperDir);
  const std::string name = stagedWrapperName();
  std::string path = base::JoinPath(dir, name);
  int dir_fd = openSoundDir(dir);
  if (dir_fd >= 0) {
    int fd = holdIfSound(dir_fd, name);
    ::close(dir_fd);
    if (fd >= 0) return StagedWrapper(std::move(path), fd, false);
  }
  // Again from the folder should another run have moved a folder aside
  // meanwhile (its own check found it unsound too).
  base::Error last;
  for (int attempt = 0; attempt < 3; attempt++) {
    auto made = soundDir(home, dir);
    if (!made) return base::Fail(made.error());
    bool written = false;
    auto held = writeAndHold(dir, *made, name, written);
    ::close(*made);
    if (held) return StagedWrapper(std::move(path), *held, written);
    last = held.error();
  }
  return base::Fail(last);
}

StagedWrapper::StagedWrapper(StagedWrapper&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), written_(other.written_) {}

StagedWrapper::~StagedWrapper() {
  if (fd_ >= 0) ::close(fd_);
}

bool isStagedWrapperPath(std::string_view file) {
  // The name the interpreter knows the copy by: it reads the one checked.
  if (file == platform::PassedFilePath()) return true;
  std::string_view base = file;
  size_t slash = file.find_last_of("/\\");
  if (slash == std::string_view::npos) return false;
  base = file.substr(slash + 1);
  std::string_view parent = file.substr(0, slash);
  size_t up = parent.find_last_of("/\\");
  parent = up == std::string_view::npos ? parent : parent.substr(up + 1);
  if (parent != kWrapperDir || !base::HasPrefix(base, kWrapperPrefix) || !base::HasSuffix(base, ".py")) return false;
  std::string_view digits = base.substr(kWrapperPrefix.size(), base.size() - kWrapperPrefix.size() - 3);
  return digits.size() == kNameDigits && isHex(digits);
}

}  // namespace qel
