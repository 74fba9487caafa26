#include "qel/home/home_file.h"

#include "base/files.h"
#include "qel/home/config.h"

namespace qel {

namespace {

constexpr mode_t kHomeDirMode = 0700;

}  // namespace

base::Result<base::FileLock> LockedHomeFile::Lock(Mode mode) {
  ORVEL_ASSIGN_OR_RETURN(std::string home, Home());
  std::string path = base::JoinPath(home, spec_.lock_name);
  bool shared = !spec_.lock_name.empty();
  switch (mode) {
    case Mode::kRead:
      shared = shared && base::PathExists(path);
      break;
    case Mode::kChange:
      shared = shared && base::IsDir(home);
      break;
    case Mode::kCreate:
      if (auto s = base::MkdirAll(home, kHomeDirMode); !s)
        return base::Fail(base::Wrap(s.error(), "qel: create config dir"));
      break;
  }
  if (!shared) return base::FileLock::ProcessOnly(mu_);
  // A reader opens the lock file read-only, so that a home folder it may
  // not write (mounted read-only, another account's) can still be read.
  auto open = mode == Mode::kRead ? base::FileLock::Open::kExisting : base::FileLock::Open::kCreate;
  auto lock = base::FileLock::Acquire(&mu_, path, open);
  // Lock files are never removed; one that is gone all the same leaves a
  // reader as it would have found it without one.
  if (!lock && mode == Mode::kRead && lock.error().Is(base::ErrNotExist)) return base::FileLock::ProcessOnly(mu_);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "qel: lock {}", spec_.label));
  // Every writer of the file holds this lock: a temporary file of an
  // atomic write found now is one whose process died before its rename,
  // and it may hold copies of entries deleted since.
  if (mode != Mode::kRead) base::RemoveAtomicLeftovers(base::JoinPath(home, spec_.name));
  return std::move(*lock);
}

base::Result<std::string> LockedHomeFile::Path() const {
  ORVEL_ASSIGN_OR_RETURN(std::string home, Home());
  return base::JoinPath(home, spec_.name);
}

base::Result<std::optional<std::string>> LockedHomeFile::Read() const {
  ORVEL_ASSIGN_OR_RETURN(std::string path, Path());
  auto text = base::ReadFileLimit(path, spec_.max_bytes, base::FileKind::kRegular);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::optional<std::string>();
    return base::Fail(base::Wrap(text.error(), "qel: read {}", spec_.label));
  }
  return std::optional<std::string>(std::move(*text));
}

base::Status LockedHomeFile::Write(std::string_view data) const {
  ORVEL_ASSIGN_OR_RETURN(std::string path, Path());
  if (auto s = base::MkdirAll(base::DirName(path), kHomeDirMode); !s)
    return base::Fail(base::Wrap(s.error(), "qel: create config dir"));
  auto s = base::WriteFileAtomic(path, data, spec_.mode);
  if (!s && spec_.label_write_errors) return base::Fail(base::Wrap(s.error(), "qel: write {}", spec_.label));
  return s;
}

}  // namespace qel
