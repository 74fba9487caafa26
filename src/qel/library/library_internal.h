// Helpers shared by the files of the library of installed agents (and
// their tests): the install record's text, the atomic writes, the staged
// manifest, the library lock and the install with a hook that shared
// installs use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/filelock.h"
#include "manifest/manifest.h"
#include "qel/library/library.h"
#include "qel/store/store_client.h"

namespace qel {

// The record as written: JSON indented by two spaces plus a line end.
std::string encodeInstallManifest(const InstallManifest& m);
// Reads a record; anything but a JSON object of the record's shape fails.
base::Result<InstallManifest> decodeInstallManifest(std::string_view text);

// Writes `data` through a ".tmp-*" file beside `path` renamed over it; on
// failure the target keeps its earlier content.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The accepted form of an agent id (trimmed; only ASCII letters, digits,
// "_" and "-"; not "." or ".."), or "" when refused.
std::string sanitizeID(std::string_view id);

// {"inputs":...,"outputs":...} from the store's two schema texts (blank or
// "null" counts as "{}"); absent when both are "{}" or a side is not JSON.
std::optional<std::string> combineSpec(std::string_view inputsSchema, std::string_view outputsSchema);
// Whether `s` is a SHA-256 digest in lower-case hexadecimal.
bool isDigest(std::string_view s);
// The staged names of one release in an agent folder, carrying its
// bundle's digest (see agent_folder.cc).
std::string stagedBundlePath(const std::string& dir, std::string_view sha);
std::string stagedSpecPath(const std::string& dir, std::string_view sha);
// Writes the staged manifest at `path` from the store's record: the
// combined schemas when they pass Decode, else "{}" (the release declares
// none, so no earlier version's manifest outlives it). True when a
// manifest was staged; the write's error otherwise.
base::Result<bool> stageAgentSpec(const std::string& path, const Agent& agent);
// The manifest of the release whose bundle has digest `sha` (the staged
// one, else "agent_manifest.json"), when it declares anything.
std::optional<manifest::Manifest> loadAgentSpec(const std::string& dir, std::string_view sha = {});
// Moves the staged release `sha` over the resting names, the manifest
// first and the bundle last. Only after the record naming `sha` is
// written, by the library lock's holder.
base::Status finishRelease(const std::string& dir, std::string_view sha);
// Removes the staged files of release `sha` (a record that could not be
// written).
void discardStaged(const std::string& dir, std::string_view sha);
// Under the library lock, once the folder's record names release `sha`:
// finishes that release and removes the staged files of any other and the
// temporary files of interrupted atomic writes.
void tidyAgentFolder(const std::string& dir, const std::string& sha);
// Renames an agent folder out of the library, to
// "<root>/.removed-<id>-<random>"; the new path.
base::Result<std::string> moveAside(const std::string& root, const std::string& dir, std::string_view id);
// Under the library lock: deletes the folders that removals left aside,
// moves aside and deletes the folders without a record, tidies every
// agent folder and removes the reference index's temporary files.
void sweepLibrary(const std::string& root);
// One line per agent ("  <ref>  <version>"), or the "(none ...)" line.
std::string summarizeInstalled(const std::vector<InstalledAgent>& agents);

// The library lock: serialises every change to the agents folder within
// this process and, through "agents/.lock", across processes. Its holder
// marks the lock file (one byte in it) for as long as it holds it, so that
// snapshots tell a change under way, or one killed part-way, from a quiet
// library (see snapshot.cc).
class libraryLock {
 public:
  // Blocks until the lock is held, marks the lock file and clears what
  // killed changes left (sweepLibrary). With `create`, a missing agents
  // folder is created first; without, a missing folder is locked in this
  // process only.
  static base::Result<libraryLock> Acquire(bool create);
  libraryLock(libraryLock&& o) noexcept
      : lock_(std::move(o.lock_)), lockPath_(std::move(o.lockPath_)), held_(std::exchange(o.held_, false)) {}
  // Releasing the lock clears the mark and touches the lock file, which
  // tells the snapshots of every process that the library may have changed,
  // and counts a release in this process (libraryGeneration).
  ~libraryLock();

 private:
  libraryLock(base::FileLock lock, std::string lockPath) : lock_(std::move(lock)), lockPath_(std::move(lockPath)) {}
  base::FileLock lock_;
  std::string lockPath_;  // the marked lock file; empty for a lock of this process only
  bool held_ = true;      // false once moved from
};

// Install with a hook: `decorate` (when set) fills the fresh record before
// its first write, under the library lock, given the record that was in the
// folder before (when it could be read). The network steps run without the
// lock.
using InstallDecorator = std::function<void(InstallManifest& fresh, const std::optional<InstallManifest>& previous)>;
base::Result<InstallResult> installAgent(const base::Context& ctx, const Client& client, std::string_view ref,
                                         const InstallDecorator& decorate);

// The file system's clock tick: a stamp this close to a moment could hide
// a change made within the same tick.
constexpr int64_t kStampTick = 100'000'000;  // 100 ms
// A file stamp's time in nanoseconds, and the wall clock's now in the same.
int64_t stampNanos(const timespec& t);
int64_t realNow();

// Counts releases of the library lock in this process.
uint64_t libraryGeneration();

// Reads the record in an install folder: a regular file that is not a
// link, as every file the library reads from an agent folder is. With
// `unread`, tells whether a failure was the file's read rather than what
// it holds (too large or not a record), which may pass: a lease another
// process holds, too many open files.
base::Result<InstallManifest> readInstallRecord(const std::string& dir, bool* unread = nullptr);
// Writes "install.json" in `dir` (two-space JSON plus a line end, 0600,
// atomically): "qel: write manifest: %w".
base::Status writeManifest(const std::string& dir, const InstallManifest& m);

// Switches one install off: "access_removed" in its record, then its
// bundle deleted ("qel: remove staged bundle: %w"). The caller holds the
// library lock.
base::Status revokeInstall(const InstalledAgent& agent);

}  // namespace qel
