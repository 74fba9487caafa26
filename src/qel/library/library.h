// The library of installed agents: one folder per agent under the home
// folder's "agents", holding "install.json" (the install record),
// "bundle.tar.gz" (the bundle as downloaded), "agent_manifest.json" (the
// staged I/O manifest, when the store declares one) and "venv" (made by
// the runner; installs never touch it).
//
// Every call reads the disk afresh. Changes to the library (install,
// removal, the shared-agent updates) are serialised by one library lock,
// held by this process and, through a lock file, across processes; each
// re-reads the record it changes while holding it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "qel/store/store_client.h"

namespace qel {

struct Client;
struct Agent;

// The install record "install.json"; fields in the order they are written.
struct InstallManifest {
  std::string AgentID;       // "agent_id": the store's id; also the folder name
  std::string Ref;           // "ref": owner/name
  std::string Version;       // "version"
  std::string Description;   // "description", when not empty
  std::string Category;      // "category", when not empty
  std::string BundleSHA256;  // "bundle_sha256": lower-case hex of the downloaded bundle
  int64_t FileCount = 0;     // "file_count"
  bool HasRequirements = false;  // "has_requirements"
  int64_t InstalledAt = 0;   // "installed_at": Unix seconds

  // Shared-agent fields, each written only when not empty or true.
  std::string Source;         // "source": "shared" for an install from a share
  std::string SharedBy;       // "shared_by": the sharer's e-mail, lower-cased
  std::string SharedByLogin;  // "shared_by_login": the sharer's login
  bool TrustAck = false;      // "trust_ack": the first-run notice was accepted
  bool AccessRemoved = false;  // "access_removed": the sharer revoked access

  // The part of Ref before its first "/"; empty without "/".
  std::string Owner() const;
  // The part of Ref after its last "/"; all of Ref without "/".
  std::string Name() const;

  // Source is exactly "shared".
  bool IsShared() const;
  // Shared, not switched off and the notice not yet accepted.
  bool NeedsAcknowledgement() const;
  // "login (e-mail)", or whichever of the two is known.
  std::string SharedByLabel() const;
  // Whether the install may run: ErrAccessRemoved or
  // ErrSharedNotAcknowledged, wrapped as "<error> (<ref>)", or success.
  base::Status RunBlock() const;

  bool operator==(const InstallManifest&) const = default;
};

// The record as written: JSON indented by two spaces plus a line end.
std::string encodeInstallManifest(const InstallManifest& m);
// Reads a record; anything but a JSON object of the record's shape fails.
base::Result<InstallManifest> decodeInstallManifest(std::string_view text);

// One installed agent.
struct InstalledAgent {
  InstallManifest Manifest;
  std::string Dir;  // the agent's folder
  // The staged manifest; absent when agent_manifest.json is missing,
  // unreadable or invalid, or declares no property and no medium.
  std::optional<manifest::Manifest> Spec;
};

// The outcome of an install.
struct InstallResult {
  InstallManifest Manifest;  // the record written
  std::string Dir;
  bool SpecStaged = false;  // agent_manifest.json was written
  bool Upgraded = false;    // the folder held an install.json before
};

// The "agents" folder of the home folder.
base::Result<std::string> AgentsRoot();
// The folder of one agent: AgentsRoot joined with the id after sanitizeID;
// "qel: invalid agent id %q" for an id that is refused.
base::Result<std::string> AgentDir(std::string_view agentID);

// Installs (or upgrades) an agent from the store: resolve the reference,
// download and verify the bundle, check that it unpacks, then write the
// bundle and the record atomically (0600) and stage the manifest. Nothing
// is written before the download is verified and the id accepted. The
// virtual environment of an earlier install is kept.
base::Result<InstallResult> Install(const base::Context& ctx, const Client& client, std::string_view ref);

// Deletes an installed agent's folder with everything in it.
base::Result<InstalledAgent> Remove(std::string_view ref);

// Every installed agent in ascending order of folder name. A missing
// agents folder is an empty list; a folder without a readable record is
// skipped.
base::Result<std::vector<InstalledAgent>> ListInstalled();

// The installed agent a person or a model means: "agent:" prefix removed,
// then an exact id or a reference ignoring case, else a unique name
// ignoring case.
base::Result<InstalledAgent> ResolveInstalled(std::string_view ref);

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

 private:
  explicit libraryLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

// Install with a hook: `decorate` (when set) fills the fresh record before
// its first write, under the library lock, given the record that was in the
// folder before (when it could be read). The network steps run without the
// lock.
using InstallDecorator = std::function<void(InstallManifest& fresh, const std::optional<InstallManifest>& previous)>;
base::Result<InstallResult> installAgent(const base::Context& ctx, const Client& client, std::string_view ref,
                                         const InstallDecorator& decorate);

// Reads the record in an install folder.
base::Result<InstallManifest> readInstallRecord(const std::string& dir);
// Writes "install.json" in `dir` (two-space JSON plus a line end, 0600,
// atomically): "qel: write manifest: %w".
base::Status writeManifest(const std::string& dir, const InstallManifest& m);

}  // namespace qel
