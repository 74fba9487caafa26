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
// Writes agent_manifest.json from the store's record; true when written.
// A manifest that cannot be staged removes an earlier one, so a folder
// never pairs a new bundle with a previous version's manifest.
bool stageAgentSpec(const std::string& dir, const Agent& agent);
// The staged manifest of an agent folder, when it declares anything.
std::optional<manifest::Manifest> loadAgentSpec(const std::string& dir);
// One line per agent ("  <ref>  <version>"), or the "(none ...)" line.
std::string summarizeInstalled(const std::vector<InstalledAgent>& agents);

// The library lock: serialises every change to the agents folder within
// this process and, through "agents/.lock", across processes.
class libraryLock {
 public:
  // Blocks until the lock is held. With `create`, a missing agents folder
  // is created first; without, a missing folder is locked in this
  // process only.
  static base::Result<libraryLock> Acquire(bool create);
  libraryLock(libraryLock&& o) noexcept : lock_(std::move(o.lock_)), held_(std::exchange(o.held_, false)) {}
  // Releasing the lock tells the installed-agent lists of this process
  // and, by touching the lock file, of every other that the library may
  // have changed.
  ~libraryLock();

 private:
  explicit libraryLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
  bool held_ = true;  // false once moved from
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

// Counts releases of the library lock in this process (see ListInstalled).
uint64_t libraryGeneration();
// How many times ListInstalled has read the agents folder (rather than
// answering from what it read before).
uint64_t installedListReads();

// ResolveInstalled's answer for a trimmed, non-blank reference through the
// reference index ("agents/.index/refs", trusted while the library is
// quiet, else checked against every record's stamp and written again),
// reading the records the index cannot vouch for and the answer's own. Absent when there is no single
// answer (ambiguous, unknown) or the agents folder cannot be read: the
// full walk then gives the answer and its message.
std::optional<InstalledAgent> resolveIndexed(std::string_view ref);
// How many install records resolveIndexed has read, and how many times it
// checked the index against every record (rather than trusting it).
uint64_t indexedRecordReads();
uint64_t indexChecks();

// Reads the record in an install folder.
base::Result<InstallManifest> readInstallRecord(const std::string& dir);
// Writes "install.json" in `dir` (two-space JSON plus a line end, 0600,
// atomically): "qel: write manifest: %w".
base::Status writeManifest(const std::string& dir, const InstallManifest& m);

// Switches one install off: "access_removed" in its record, then its
// bundle deleted ("qel: remove staged bundle: %w"). The caller holds the
// library lock.
base::Status revokeInstall(const InstalledAgent& agent);

}  // namespace qel
