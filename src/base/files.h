// File helpers: modes set on every write, reads with a size limit, and the
// atomic replace that keeps a target whole when a write fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// Reads a whole file. Errors are PathErrors ("open /x: ...").
Result<std::string> ReadFile(const std::string& path);

// Reads a regular file of at most `limit` bytes. A larger file, or one that
// grows past the limit while it is read, fails with an error wrapping
// ErrTooLarge. With `regular_only`, anything but a regular file (a
// symbolic link included) is refused.
Result<std::string> ReadFileLimit(const std::string& path, int64_t limit, bool regular_only = false);

// Writes `data` in place (created or truncated) and sets `mode` even when
// the file existed.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to a ".tmp-*" file beside `path`, closes it, sets `mode`,
// and renames it over `path`. The temporary file is removed on every
// failure, and the previous content of `path` stays intact.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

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

// Go's filepath.Join and Clean on '/'-separated paths.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
Result<std::string> AbsPath(std::string_view p);

}  // namespace base
