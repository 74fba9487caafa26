// File helpers: modes set on every write, reads with a size limit, and the
// atomic replace that keeps a target whole when a write fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Reads like ::read: up to `n` bytes into `buf`; the count, 0 at the end,
// or -1 with errno set.
using ReadFunc = std::function<ssize_t(char* buf, size_t n)>;

// Reads `fd` to its end, retrying reads that a signal interrupted. `name`
// says what is read (a path, "/dev/stdin") in the errors: a failed read is
// a PathError ("read <name>: ..."), and more than `limit` bytes fail with
// an error wrapping ErrTooLarge. The descriptor stays open.
Result<std::string> ReadAll(int fd, std::string_view name, int64_t limit = INT64_MAX);
// The same over a reader other than ::read (Process::ReadOutput, say).
Result<std::string> ReadAll(const ReadFunc& read, std::string_view name, int64_t limit = INT64_MAX);

// Reads a whole file, of any kind and size: for files the program has just
// written itself. Everything else goes through ReadFileLimit. Errors are
// PathErrors ("open /x: ...").
Result<std::string> ReadFile(const std::string& path);

// What ReadFileLimit accepts at its path.
enum class FileKind {
  // A regular file, reached through symbolic links too. A FIFO, device,
  // socket or folder is refused ("<path> is not a regular file") without
  // blocking: the path is opened non-blocking and checked before any read.
  // The rule for every file the program keeps under its home folder.
  kRegular,
  // A regular file that is not itself a symbolic link.
  kRegularNoLink,
  // Whatever the path opens: pipes, devices and /proc files are read to
  // their end, up to the limit. A FIFO with no writer blocks the open.
  kAny,
};

// Reads a file of the given kind and at most `limit` bytes. A larger file,
// or one that holds more than the limit when it is read (a file that
// grows, a device, a pipe), fails with an error wrapping ErrTooLarge; no
// more than limit + 1 bytes are ever held.
Result<std::string> ReadFileLimit(const std::string& path, int64_t limit, FileKind kind);

// A file that is not this account's own: a symbolic link, anything but a
// regular file, or a file another account owns.
extern const Error ErrNotOwnFile;

// Reads a file that holds a secret of the running account (a key), at
// most `limit` bytes. `path` is opened without following a link and
// checked on the open descriptor: a regular file owned by the effective
// user, else an error wrapping ErrNotOwnFile that says what it is instead
// ("<path> is a symbolic link", "... is owned by uid 65534", "... is not a
// regular file"). Its mode is set to `mode` when group or others have any
// access to it (a stricter mode of the owner's stays). A missing
// file is ErrNotExist; a larger one wraps ErrTooLarge.
Result<std::string> ReadOwnSecretFile(const std::string& path, int64_t limit, mode_t mode);

// Renames `path` to a new name beside it, "<name>.refused-<12 hex digits>",
// and returns that name: for a file that must not be used, kept for its
// owner to look at. Never replaces a file.
Result<std::string> MoveAside(const std::string& path);

// Writes `data` in place (created or truncated) and sets `mode` even when
// the file existed.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to a ".tmp-*" file beside `path`, closes it, sets `mode`,
// and renames it over `path`. The temporary file is removed on every
// failure, and the previous content of `path` stays intact.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to `path` only when `path` does not exist yet, whole or not
// at all: a ".tmp-*" file beside it is written, synced and given `mode`,
// then linked into place (link never replaces, so of two processes that
// create at once one wins). A `path` that exists gives an error that is
// ErrExist, and stays untouched.
Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that interrupted WriteFileAtomic calls for
// `path` left beside it (a process killed between its write and its
// rename): the regular files named ".<name>.tmp-*". Only for a caller that
// holds the lock every writer of `path` takes, so that none of them is a
// write still in progress. Best effort: a file that cannot be removed
// stays, and a later call tries again.
//
// A caller without that lock passes `olderThan`: only leftovers last
// written at least that long ago go, which no live write of a few bytes
// is. A writer stopped for longer than that finds its rename failing and
// its write lost, so such a caller's `path` must be one whose write may be
// lost (a cache).
void RemoveAtomicLeftovers(const std::string& path, std::chrono::seconds olderThan = std::chrono::seconds(0));

// Whether an entry last modified at `mtime` (seconds of the clock) has not
// changed for at least `age` by the clock now; always, for an age of 0. A
// time later than now (a clock set back) counts as just now. The one rule
// of the clean-ups that leave what is younger than an age.
bool UnchangedFor(int64_t mtime, std::chrono::seconds age);

// Creates `path` and its missing parents with `mode`; existing folders are
// left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

// Removes a file or a folder tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

// Creates a new folder with a unique name `prefix` + random digits inside
// `parent`, mode 0700.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);  // does not follow links

// What a folder's listing says an entry is, without a look of its own:
// kUnknown where the file system does not say (a caller that must know
// then asks lstat).
enum class DirEntryType { kUnknown, kRegular, kDir, kLink, kOther };
// Keeps an entry of a listing (true) or leaves it out, by its name and
// the type the listing gives.
using DirFilter = std::function<bool(std::string_view name, DirEntryType type)>;

// The names in the folder `dir` that `filter` keeps (every name when it is
// empty), sorted bytewise; "." and ".." never. Errors are PathErrors:
// "open <dir>: ..." when it cannot be opened (wrapping ErrNotExist when it
// is missing), "readdirent <dir>: ..." when a read of it fails; a filter
// sees each entry once, and nothing of a failed listing is returned.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, const DirFilter& filter = {});
// The same of the folder open as `fd`, read from its start (the descriptor
// stays open; `dir` names it in the errors).
Result<std::vector<std::string>> ReadDirNamesAt(int fd, const std::string& dir, const DirFilter& filter = {});

// Go's filepath.Join and Clean on '/'-separated paths.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
Result<std::string> AbsPath(std::string_view p);

}  // namespace base
