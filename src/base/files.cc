/*
 * Wraps POSIX file calls so that failures come back as Result or Status values carrying the path
 * and the errno. Reads open a descriptor, check that descriptor rather than the path where a check
 * is needed, and end in one loop that enforces the byte limit. The two writers that must never
 * show a half-written file share a routine that fills a temporary file and then places it by
 * rename or by link. Both folder listings meet in one reader that filters and sorts. The path
 * functions at the end work on text alone, except that AbsPath asks for the current folder.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/crypto.h"

namespace base {

namespace {

// Owns a descriptor for one scope, so that every early return closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: get() is -1 from here on and the destructor does nothing. Writers pass the
  // result to ::close themselves, because the destructor would drop an error from closing.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than it was given, so the part taken is cut off the front and the
// rest is offered again until nothing is left. Empty data makes no call at all.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadAll(const ReadFunc& read, std::string_view name, int64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Never ask for more than one byte past the limit.
    int64_t room = limit - static_cast<int64_t>(out.size());
    // The extra byte is how too much data is noticed. With a limit of 10 and 4 bytes held, room is
    // 6 and 7 are asked for: a seventh byte makes 11 and fails below, while exactly 6 lead to one
    // more read that finds the end. The addition happens only when room is below the buffer size,
    // so a limit of INT64_MAX cannot overflow.
    size_t want = room < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(room) + 1 : sizeof buf;
    ssize_t n = read(buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    // Only a count of 0 is the end; a short read, common on pipes, just goes round again.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit)
      return Fail(Wrapf(ErrTooLarge, "{} is over the limit of {} bytes", name, limit));
  }
}

Result<std::string> ReadAll(int fd, std::string_view name, int64_t limit) {
  return ReadAll([fd](char* buf, size_t n) { return ::read(fd, buf, n); }, name, limit);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadFileLimit(const std::string& path, int64_t limit, FileKind kind) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (kind != FileKind::kAny) flags |= O_NONBLOCK;
  if (kind == FileKind::kRegularNoLink) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, which is reported in
    // the same words as any other wrong kind.
    if (kind == FileKind::kRegularNoLink && errno == ELOOP) return Fail(Errorf("{} is not a regular file", path));
    return Fail(PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (kind != FileKind::kAny && !S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  // An early refusal that saves reading. It does not replace the limit passed to ReadAll, since a
  // file can grow after the fstat and other kinds have no useful size here.
  if (S_ISREG(st.st_mode) && st.st_size > limit)
    return Fail(Wrapf(ErrTooLarge, "{} is {} bytes, over the limit of {}", path, st.st_size, limit));
  return ReadAll(fd.get(), path, limit);
}

const Error ErrNotOwnFile = Error::New("not a file of this account");

Result<std::string> ReadOwnSecretFile(const std::string& path, int64_t limit, mode_t mode) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Fail(Wrapf(ErrNotOwnFile, "{} is a symbolic link", path));
    return Fail(PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Kind and owner are settled before the fchmod below, so the mode of a file that is refused for
  // either is never changed.
  if (!S_ISREG(st.st_mode)) return Fail(Wrapf(ErrNotOwnFile, "{} is not a regular file", path));
  if (st.st_uid != ::geteuid()) return Fail(Wrapf(ErrNotOwnFile, "{} is owned by uid {}", path, st.st_uid));
  // Made the owner's alone again when others may reach it; a mode
  // stricter than `mode` stays.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  // Comes after the mode change, so a file that is too large to read has still been closed to
  // others.
  if (st.st_size > limit)
    return Fail(Wrapf(ErrTooLarge, "{} is {} bytes, over the limit of {}", path, st.st_size, limit));
  return ReadAll(fd.get(), path, limit);
}

Result<std::string> MoveAside(const std::string& path) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string aside = fmt::format("{}.refused-{}", path, HexEncode(RandomBytes(6)));
    // renameat2's RENAME_NOREPLACE: a name taken meanwhile is never
    // overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // Only a taken name is worth another random one; any other error would come back on each
    // attempt.
    if (errno != EEXIST) return Fail(PathError("rename", path, errno));
  }
  return Fail(PathError("rename", path, EEXIST));
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  // The mode given to open counts only for a file it creates, and the umask cuts it down; this
  // sets it exactly in both cases.
  if (::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

namespace {

// Writes `data` to a new ".tmp-*" file beside `path`, synced, closed and
// given `mode`, then hands it to `place` (a rename or a link); the
// temporary file is removed whenever placing fails.
Status writeTempThenPlace(const std::string& path, std::string_view data, mode_t mode,
                          const std::function<Status(const std::string& tmp)>& place) {
  // The temporary file goes in the target's own folder because neither rename nor link can cross
  // file systems.
  std::string dir = DirName(path);
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; attempt++) {
    tmp = JoinPath(dir, fmt::format(".{}.tmp-{}", BaseName(path), HexEncode(RandomBytes(6))));
    // O_EXCL makes sure the file is new, and 0600 keeps the content private until the wanted mode
    // is set after the last write.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return Fail(PathError("open", tmp, errno));
  }
  if (raw < 0) return Fail(PathError("open", tmp, EEXIST));
  Fd fd(raw);
  // The error is built before this runs, so the close and unlink here cannot disturb the errno it
  // was made from. The descriptor may already be released, hence the check.
  auto fail = [&](Error e) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = writeAll(fd.get(), data, tmp); !st) return fail(st.error());
  // Synced before it is placed, so that after a crash the final name does not lead to data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (::close(fd.release()) != 0) return fail(PathError("close", tmp, errno));
  if (auto st = place(tmp); !st) return fail(st.error());
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeTempThenPlace(path, data, mode, [&](const std::string& tmp) -> Status {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(PathError("rename", tmp, errno));
    return {};
  });
}

Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  return writeTempThenPlace(path, data, mode, [&](const std::string& tmp) -> Status {
    // Unlike rename, link fails with EEXIST when the name is taken. On success the file has two
    // names, and dropping the temporary one leaves `path` alone.
    if (::link(tmp.c_str(), path.c_str()) != 0) return Fail(PathError("link", path, errno));
    ::unlink(tmp.c_str());
    return {};
  });
}

bool UnchangedFor(int64_t mtime, std::chrono::seconds age) {
  // With an age of 60 and the clock at 1000, an mtime of 940 passes, 941 does not, and 1010 gives
  // -10 and does not either.
  return age.count() <= 0 || static_cast<int64_t>(::time(nullptr)) - mtime >= age.count();
}

void RemoveAtomicLeftovers(const std::string& path, std::chrono::seconds olderThan) {
  // Must match the name writeTempThenPlace builds: for "/a/x.json" that is ".x.json.tmp-" in "/a".
  const std::string prefix = fmt::format(".{}.tmp-", BaseName(path));
  const std::string dir = DirName(path);
  // The listing, the look and the removal all go through this one descriptor, so they stay in the
  // same folder even if it is renamed meanwhile.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  auto found = ReadDirNamesAt(dfd, dir, [&prefix](std::string_view name, DirEntryType) {
    return name.size() > prefix.size() && name.starts_with(prefix);
  });
  const std::vector<std::string> none;
  for (const std::string& name : found ? *found : none) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!UnchangedFor(st.st_mtime, olderThan)) continue;
    (void)::unlinkat(dfd, name.c_str(), 0);
  }
  ::close(dfd);
}

namespace {

DirEntryType entryType(unsigned char t) {
  switch (t) {
    case DT_UNKNOWN:
      return DirEntryType::kUnknown;
    case DT_REG:
      return DirEntryType::kRegular;
    case DT_DIR:
      return DirEntryType::kDir;
    case DT_LNK:
      return DirEntryType::kLink;
    default:
      return DirEntryType::kOther;
  }
}

// Reads `d` from its start to its end; closes it.
Result<std::vector<std::string>> readNames(DIR* d, const std::string& dir, const DirFilter& filter) {
  // Set up first, so the stream is closed on each way out.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the filter may have changed it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (filter && !filter(name, entryType(e->d_type))) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& dir, const DirFilter& filter) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  return readNames(d, dir, filter);
}

// The duplicate shares its read position with `fd`, which is why readNames rewinds first; the
// caller's descriptor has its position moved by the listing.
Result<std::vector<std::string>> ReadDirNamesAt(int fd, const std::string& dir, const DirFilter& filter) {
  // A descriptor of its own for the stream, which closes it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(PathError("open", dir, errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return Fail(PathError("open", dir, err));
  }
  return readNames(d, dir, filter);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // DirName gives "/" for "/" and "." for ".", so this comparison is what ends the recursion.
  if (parent != path && !parent.empty()) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the IsDir call below may overwrite errno.
    int err = errno;
    // Made by someone else meanwhile is fine; a file or a dangling link in
    // the way is not.
    if (err == EEXIST && IsDir(path)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Errorf("unlinkat {}: {}", path, ec.message()));
  return {};
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string p = JoinPath(parent, std::string(prefix) + std::to_string(rd() % 4000000000u));
    // mkdir is itself the test for a free name, so two processes can never both get the same
    // folder.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return Fail(PathError("mkdir", p, errno));
  }
  return Fail(PathError("mkdir", JoinPath(parent, prefix), EEXIST));
}

// Looks at the entry itself, so a dangling link exists; any failure of lstat counts as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the part before it, is dropped at the root, and is kept at the front of a
      // relative path: "/a/b/../c" gives "/a/c", "/../x" gives "/x", and "a/../../b" gives "../b".
      // Links are not consulted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A leading slash in `b` does not restart the path ("/a" and "/b" give "/a/b"), and ".." in `b`
  // can climb out of `a` ("/a" and "../b" give "/b").
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  auto k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" gives "/" and not an empty string. A trailing slash
  // counts as a separator: "/a/b/" gives "/a/b", though BaseName gives "b".
  return CleanPath(p.substr(0, k + 1));
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("getwd: {}", ec.message()));
  return JoinPath(cwd.string(), p);
}

}  // namespace base
