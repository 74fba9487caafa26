#include "qel/update/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "platform/executable.h"
#include "platform/release_target.h"
#include "qel/home/config.h"
#include "qel/update/update_internal.h"

namespace qel {

namespace {

const base::Error errNoAPIBase = base::Error::New("qel: no API base URL configured (run `orvel login --url ...`)");

// An address without surrounding white space and without trailing "/".
std::string trimBase(std::string_view s) { return base::TrimRight(base::TrimSpace(s), '/'); }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The status of a reply whose body failed to arrive whole.
int statusOf(const base::Error& err) {
  auto* t = err.As<httpclient::TransferError>();
  return t ? t->status : 0;
}

// The staged build beside the executable. A download creates it on the
// first byte of a successful reply (or once the reply is known to be
// empty). When finished it takes the executable's permission bits, or
// `mode` when one is given, and it is removed when this object goes away
// unless it was installed.
class StagedFile {
 public:
  explicit StagedFile(std::string exePath, std::optional<mode_t> mode = std::nullopt)
      : exe_(std::move(exePath)), fixed_mode_(mode) {}
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !installed_) ::unlink(path_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file once; false (with stageError set) when that failed.
  bool open() {
    if (fd_ >= 0 || closed_) return true;
    if (stageError) return false;
    if (fixed_mode_) {
      mode_ = *fixed_mode_;
    } else {
      struct stat st;
      if (::stat(exe_.c_str(), &st) != 0) {
        stageError = base::PathError("stat", exe_, errno);
        return false;
      }
      mode_ = st.st_mode & 0777;
    }
    const std::string dir = base::DirName(exe_);
    // Noted before the copy exists, so that whatever becomes of this
    // process, the next start knows to look in this folder.
    auto home = Home();
    if (!home) {
      stageError = home.error();
      return false;
    }
    auto note = stagingNote::Take(*home, dir);
    if (!note) {
      stageError = note.error();
      return false;
    }
    note_ = std::move(*note);
    std::string name(StagedUpdatePrefix);
    std::string pattern = base::JoinPath(dir, name + '*');
    name += "XXXXXX";
    std::string tmpl = base::JoinPath(dir, name);
    // Held for as long as it lives, so that the start-up of another
    // orvel in this folder tells it from one a killed update left.
    for (int attempt = 0; attempt < 100; attempt++) {
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      int fd = ::mkostemp(buf.data(), O_CLOEXEC);
      if (fd < 0) {
        stageError = base::PathError("open", pattern, errno);
        return false;
      }
      // The lock is on a descriptor of its own, read-only, so that it
      // outlives the writing one: a file open for writing cannot be run.
      int lock_fd = ::open(buf.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      auto held = lock_fd < 0 ? base::Result<bool>(base::Fail(base::PathError("open", buf.data(), errno)))
                              : base::HoldNew(lock_fd, buf.data());
      if (held && *held) {
        fd_ = fd;
        lock_fd_ = lock_fd;
        path_ = buf.data();
        return true;
      }
      ::close(fd);
      if (lock_fd >= 0) ::close(lock_fd);
      if (!held) {
        (void)::unlink(buf.data());
        stageError = held.error();
        return false;
      }
    }
    stageError = base::PathError("open", pattern, EEXIST);
    return false;
  }

  // Appends to the file and the digest; false (with writeError set) when
  // the write failed.
  bool write(std::string_view chunk) {
    if (!open()) return false;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeError = base::PathError("write", path_, errno);
        return false;
      }
      sha_.Update(chunk.substr(0, static_cast<size_t>(n)));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Gives the file the executable's mode, flushes it to disk and closes it.
  base::Status finish() {
    int fd = fd_;
    fd_ = -1;
    closed_ = true;
    if (::fchmod(fd, mode_) != 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("chmod", path_, e));
    }
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("sync", path_, e));
    }
    if (::close(fd) != 0) return base::Fail(base::PathError("close", path_, errno));
    return {};
  }

  std::string digest() { return sha_.HexDigest(); }
  const std::string& path() const { return path_; }
  void installed() { installed_ = true; }

  base::Error stageError;
  base::Error writeError;

 private:
  std::string exe_;
  std::optional<mode_t> fixed_mode_;
  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  bool closed_ = false;
  bool installed_ = false;
  mode_t mode_ = 0700;
  crypto::Sha256Stream sha_;
  // Held until the staged file is gone: destroyed after the destructor's
  // body has removed it.
  std::optional<stagingNote> note_;
};

// Swaps the finished staged file in for the executable, keeping the
// previous one as "<exe>.old".
base::Status swapIn(StagedFile& staged, const std::string& exePath, const platform::SwapSteps& steps) {
  auto swapped = platform::SwapInExecutable(staged.path(), exePath, exePath + ".old", steps);
  if (swapped) {
    staged.installed();
    return {};
  }
  const platform::SwapFailure& f = swapped.error();
  if (f.step == platform::SwapFailure::kKeep) return base::Fail(base::Wrap(f.err, "qel: move current binary aside"));
  if (f.rollback) {
    return base::Fail(
        base::Errorf("qel: install update failed ({}) AND rollback failed ({}) — reinstall from the download page",
                     f.err, f.rollback));
  }
  return base::Fail(base::Wrapf(f.err, "qel: install update: {} (rolled back)", f.err));
}

}  // namespace

base::Result<FetchedReleases> FetchReleaseManifest(const base::Context& ctx, std::string_view storeURL) {
  std::string addr = trimBase(storeURL);
  if (addr.empty()) return base::Fail(errNoAPIBase);
  std::string url = addr + std::string(ReleaseManifestPath);
  if (auto target = httpclient::ParseURL(url); !target)
    return base::Fail(base::Wrap(target.error(), "qel: build manifest request"));

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  req.timeout = ReleaseManifestTimeout;
  req.redirects = httpclient::RedirectPolicy::Follow();
  // What lies past the cap is not read, so an oversized manifest fails to
  // decode.
  req.max_body = MaxReleaseManifestBytes;
  req.truncate_body = true;

  auto resp = httpclient::Do(ctx, req);
  int status = 0;
  if (resp) {
    status = resp->status;
  } else {
    const base::Error& err = resp.error();
    if (!httpclient::InBody(err)) return base::Fail(base::Wrap(err, "qel: fetch release manifest"));
    status = statusOf(err);
    if (isSuccess(status)) return base::Fail(base::Wrap(err, "qel: read release manifest"));
  }
  if (status == 404)
    return base::Fail(base::Error::New("qel: no releases published yet (the control plane has no download manifest)"));
  if (!isSuccess(status)) return base::Fail(base::Errorf("qel: release manifest returned {}", status));

  auto manifest = releases::DecodeManifest(resp->body);
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "qel: decode release manifest"));

  FetchedReleases out;
  out.Manifest = std::move(*manifest);
  out.DownloadBase = trimBase(out.Manifest.BaseURL);
  if (out.DownloadBase.empty()) {
    out.DownloadBase = resp->effective_url;
    static constexpr std::string_view suffix = "/manifest.json";
    if (base::HasSuffix(out.DownloadBase, suffix)) out.DownloadBase.resize(out.DownloadBase.size() - suffix.size());
  }
  return out;
}

base::Result<std::string> ExecutablePath() {
  auto p = platform::ExecutablePath();
  if (!p) return base::Fail(base::Wrap(p.error(), "qel: resolve executable"));
  return p;
}

base::Status ApplyUpdate(const base::Context& ctx, std::string_view downloadBase, const std::string& exePath,
                         const releases::Release& rel, const UpdateProgress& progress) {
  return applyUpdate(ctx, downloadBase, exePath, rel, {}, progress);
}

base::Status applyUpdate(const base::Context& ctx, std::string_view downloadBase, const std::string& exePath,
                         const releases::Release& rel, const platform::SwapSteps& steps,
                         const UpdateProgress& progress) {
  auto asset = SelectAsset(rel, platform::ReleaseOS(), platform::ReleaseArch());
  if (!asset) return base::Fail(asset.error());
  if (base::IsBlank(asset->SHA256)) {
    return base::Fail(
        base::Errorf("qel: release {} asset {} carries no checksum — refusing to install", rel.Version, asset->File));
  }
  std::string url = trimBase(downloadBase) + "/" + asset->Path;
  if (auto target = httpclient::ParseURL(url); !target)
    return base::Fail(base::Wrap(target.error(), "qel: build download request"));

  // A build never grows past what the manifest declares for it; without a
  // declared size a generous ceiling still keeps the disk from filling.
  const bool declared = asset->Size > 0;
  const int64_t limit = declared ? asset->Size : MaxUndeclaredUpdateBytes;

  StagedFile staged(exePath);
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = UpdateDownloadTimeout;
  req.redirects = httpclient::RedirectPolicy::Follow();
  req.max_body = limit;
  req.on_data = [&staged](std::string_view chunk) { return staged.write(chunk); };
  // The body of a refused download is never used: none of it is taken in.
  req.max_error_body = 0;
  if (progress) {
    req.on_progress = [&progress, declared, limit](int64_t got, int64_t total) {
      progress(got, declared ? limit : total);
    };
  }

  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    const base::Error& err = resp.error();
    if (!httpclient::InBody(err)) return base::Fail(base::Wrap(err, "qel: download {}", asset->File));
    int status = statusOf(err);
    if (!isSuccess(status)) return base::Fail(base::Errorf("qel: download {} returned {}", asset->File, status));
    if (err.Is(httpclient::ErrBodyTooLarge)) {
      if (declared) {
        return base::Fail(base::Wrapf(
            err, "qel: download {} is larger than its declared {} bytes — nothing was changed", asset->File, limit));
      }
      return base::Fail(
          base::Wrapf(err, "qel: download {} exceeds {} bytes — nothing was changed", asset->File, limit));
    }
    return base::Fail(base::Wrap(err, "qel: write update"));
  }
  if (!isSuccess(resp->status))
    return base::Fail(base::Errorf("qel: download {} returned {}", asset->File, resp->status));
  // An empty body never reached the writer; the file is made here then.
  if (!staged.open()) return base::Fail(base::Wrap(staged.stageError, "qel: stage update"));
  if (staged.writeError) return base::Fail(base::Wrap(staged.writeError, "qel: write update"));
  if (auto s = staged.finish(); !s) return base::Fail(base::Wrap(s.error(), "qel: finish staging update"));

  std::string got = staged.digest();
  if (!base::EqualFold(got, asset->SHA256)) {
    return base::Fail(
        base::Errorf("qel: update integrity check failed for {} (manifest {}, got {}) — nothing was changed",
                     asset->File, asset->SHA256, got));
  }

  return swapIn(staged, exePath, steps);
}

base::Status InstallCopy(const std::string& from, const std::string& exePath, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Wrap(base::PathError("open", from, errno), "qel: read copy"));
  StagedFile staged(exePath, mode);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(in);
      return base::Fail(base::Wrap(base::PathError("read", from, e), "qel: read copy"));
    }
    if (n == 0) break;
    if (!staged.write(std::string_view(buf, static_cast<size_t>(n)))) {
      ::close(in);
      if (staged.stageError) return base::Fail(base::Wrap(staged.stageError, "qel: stage update"));
      return base::Fail(base::Wrap(staged.writeError, "qel: write update"));
    }
  }
  ::close(in);
  if (!staged.open()) return base::Fail(base::Wrap(staged.stageError, "qel: stage update"));
  if (auto s = staged.finish(); !s) return base::Fail(base::Wrap(s.error(), "qel: finish staging update"));
  return swapIn(staged, exePath, {});
}

namespace {

// Opens the note at `path` as it stands, never through a link; -1 with
// errno when there is none.
int openNote(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600); }

// Whether `fd` is still the file named `path`: not removed, nor replaced
// under the name, since it was opened.
bool stillNamed(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

base::Result<stagingNote> stagingNote::Take(const std::string& home, const std::string& dir) {
  if (auto st = base::MkdirAll(home, 0700); !st) return base::Fail(st.error());
  const std::string path = base::JoinPath(home, std::string(kStagingNoteName));
  const std::string line = dir + "\n";
  // A start that removes the note between the open and the flock leaves
  // this one holding a file of no name: then a new note is made.
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = openNote(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("flock", path, e));
    }
    if (!stillNamed(fd, path)) {
      ::close(fd);
      continue;
    }
    // One write of a short line to a file opened for appending: notes of
    // two updates never mix within a line.
    if (ssize_t n = ::write(fd, line.data(), line.size()); n != static_cast<ssize_t>(line.size())) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Fail(base::PathError("write", path, e));
    }
    return stagingNote(fd);
  }
  return base::Fail(base::PathError("open", path, EAGAIN));
}

stagingNote::stagingNote(stagingNote&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

stagingNote& stagingNote::operator=(stagingNote&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

stagingNote::~stagingNote() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

void sweepNotedFolders(const std::string& home) {
  const std::string path = base::JoinPath(home, std::string(kStagingNoteName));
  int fd = openNote(path, O_RDONLY);
  if (fd < 0) return;  // no update since the last sweep: nothing to look at
  std::string text(kMaxStagingNoteBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::set<std::string> swept;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string dir(rest.substr(0, nl));
    // Only whole lines: one cut at the read's limit is left out.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    if (!dir.empty() && dir.front() == '/' && swept.insert(dir).second)
      (void)base::RemoveUnheld(dir, StagedUpdatePrefix, base::HeldKind::kFiles);
  }
  // Removed only while nobody holds it: an update that holds it now may
  // still leave a copy behind, and its line must stay for the next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, path)) (void)::unlink(path.c_str());
  ::close(fd);
}

void CleanupOldBinary() {
  platform::CleanupOldBinary();
  // Staged downloads of updates that were killed, in the folders that
  // updates noted; one in progress is held by its update.
  if (auto home = Home()) sweepNotedFolders(*home);
}

}  // namespace qel
