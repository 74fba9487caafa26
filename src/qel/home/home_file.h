// A JSON file of the home folder that this program's processes share and
// change whole (vault.json, mcp-servers.json, sync.json): where it is, the
// lock that orders its read-change-write cycles across threads and
// processes, the most bytes read of it, its mode, and the label its errors
// carry. What the file holds is its owner's: this class moves bytes only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filelock.h"

namespace qel {

class LockedHomeFile {
 public:
  struct Spec {
    std::string_view name;       // the file in the home folder: "vault.json"
    std::string_view lock_name;  // its lock file beside it: ".vault.lock"; empty: none
    int64_t max_bytes = 0;       // a longer file is refused when read
    std::string_view label;      // "vault": "qel: read vault: %w" and so on
    mode_t mode = 0600;          // set on every write
    // Whether a failed write says "qel: write <label>: %w"; without it the
    // atomic write's own error is returned unchanged.
    bool label_write_errors = true;
  };
  // The spec's texts must outlive the object (literals do).
  explicit LockedHomeFile(Spec spec) : spec_(spec) {}
  LockedHomeFile(const LockedHomeFile&) = delete;
  LockedHomeFile& operator=(const LockedHomeFile&) = delete;

  // Every lock holds a mutex for the threads of this process first, then
  // a flock on the lock file for other processes:
  // - kRead takes the flock only once the lock file exists: a reader makes
  //   no file and no folder, and the atomic writes show it a whole file
  //   either way.
  // - kChange, for a change of what the file holds (a delete, an update),
  //   takes it whenever the home folder exists. Without the folder there
  //   is no file to change, so the change finds nothing and makes nothing,
  //   and this process's mutex is enough.
  // - kCreate, for a change that may make the file (an add), makes the home
  //   folder (0700) when it is missing and then always takes the flock, so
  //   that two processes that both found no folder still exclude each other.
  //   Error: "qel: create config dir: %w".
  // kRead opens the lock file read-only; kChange and kCreate, which take
  // the flock as every writer of the file does, remove what interrupted
  // atomic writes of the file left beside it (".<name>.tmp-*").
  // A file without a lock file is locked for this process only, in every
  // mode (its owner orders the processes otherwise, or not at all), and
  // such leftovers stay.
  // Errors: Home's, "qel: lock <label>: %w".
  enum class Mode { kRead, kChange, kCreate };
  base::Result<base::FileLock> Lock(Mode mode);

  // The home folder joined with the file's name, or Home's error.
  base::Result<std::string> Path() const;
  // The file's bytes; nothing when it does not exist. A regular file (or a
  // link to one) of at most max_bytes only. Errors: Home's, "qel: read
  // <label>: %w". The caller holds the lock.
  base::Result<std::optional<std::string>> Read() const;
  // Replaces the file with `data` atomically (a temporary file renamed
  // over it), mode `mode`, after making the home folder (0700) when
  // missing. Errors: Home's, "qel: create config dir: %w", "qel: write
  // <label>: %w" (or the write's own error, see label_write_errors). The
  // caller holds the lock in kChange or kCreate mode.
  base::Status Write(std::string_view data) const;

 private:
  Spec spec_;
  std::mutex mu_;
};

}  // namespace qel
