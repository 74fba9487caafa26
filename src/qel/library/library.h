// The library of installed agents: one folder per agent under the home
// folder's "agents", holding "install.json" (the install record),
// "bundle.tar.gz" (the bundle as downloaded), "agent_manifest.json" (the
// staged I/O manifest, when the store declares one) and "venv" (made by
// the runner; installs never touch it). An install writes the new release
// beside the old one, under names carrying its bundle's digest, and the
// record naming that digest is its one commit point; readers follow the
// record (ReadInstalledBundle), so they see one release whole. Names in the
// agents folder that begin with a dot are the library's own, never an
// agent's.
//
// Changes to the library (install, removal, the shared-agent updates) are
// serialised by one library lock, held by this process and, through a lock
// file, across processes; each re-reads the record it changes while
// holding it. The list of installed agents is read once and shared until
// the library changes (see ListInstalledShared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "qel/store/store_client.h"

namespace qel {

struct Client;
struct Agent;

// The install record "install.json"; fields in the order they are written.
struct InstallManifest {
  std::string AgentID;           // "agent_id": the store's id; also the folder name
  std::string Ref;               // "ref": owner/name
  std::string Version;           // "version"
  std::string Description;       // "description", when not empty
  std::string Category;          // "category", when not empty
  std::string BundleSHA256;      // "bundle_sha256": lower-case hex of the downloaded bundle
  int64_t FileCount = 0;         // "file_count"
  bool HasRequirements = false;  // "has_requirements"
  int64_t InstalledAt = 0;       // "installed_at": Unix seconds

  // Shared-agent fields, each written only when not empty or true.
  std::string Source;          // "source": "shared" for an install from a share
  std::string SharedBy;        // "shared_by": the sharer's e-mail, lower-cased
  std::string SharedByLogin;   // "shared_by_login": the sharer's login
  bool TrustAck = false;       // "trust_ack": the first-run notice was accepted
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

// The "agents" folder of the home folder; Home's error when there is none.
// Neither created nor tested here.
base::Result<std::string> AgentsRoot();
// The folder of one agent: AgentsRoot joined with the trimmed id. An id
// with anything but ASCII letters, digits, "_" and "-", or "." or "..", is
// refused: "qel: invalid agent id %q".
base::Result<std::string> AgentDir(std::string_view agentID);

// Installs (or upgrades) an agent from the store: resolve the reference,
// download and verify the bundle, check that it unpacks, then, under the
// library lock, stage the manifest and the bundle beside the installed
// release and write the record (0600, atomically), which is the commit:
// until it is written every reader sees the earlier release, after it the
// new one, and a process killed in between leaves one of them whole.
// Nothing is written before the download is verified and the id accepted.
// The virtual environment of an earlier install is kept. Errors: the
// store's (Resolve, DownloadBundle), "qel: invalid agent id %q", "qel:
// downloaded bundle is not a valid archive: %w", the library lock's,
// "qel: stage manifest: %w", "qel: write bundle: %w" and the record
// write's; after any of them the earlier release stays installed. A
// manifest that cannot be staged is no error (SpecStaged false).
base::Result<InstallResult> Install(const base::Context& ctx, const Client& client, std::string_view ref);

// Takes an installed agent out of the library, under the library lock, and
// returns the agent as it was: once a run of the agent that is preparing
// its environment is done (it holds kProvisionLockName), the folder is
// renamed out of the agents folder in one step and then deleted (what a
// failed or killed deletion leaves, the next holder of the lock deletes).
// Errors: ResolveInstalled's, "qel: refusing to remove %s: not inside %s"
// for a folder outside the agents folder, "qel: remove %s: %w" when the
// folder cannot be renamed (nothing changed then).
base::Result<InstalledAgent> Remove(std::string_view ref);

// The bundle of an installed agent, read (at most MaxBundleBytes, a
// regular file) and checked against the record's digest. Errors: "qel:
// read installed bundle: %w" (ErrNotExist in the chain when there is
// none); ErrBundleMismatch, worded "qel: the installed bundle of <ref> is
// not the one its install record names; reinstall it with: orvel install
// <ref>", when its digest is another.
base::Result<std::string> ReadInstalledBundle(const InstalledAgent& agent);
extern const base::Error ErrBundleMismatch;

// The lock file in an agent's folder that a run holds while it prepares
// the folder's environment; a removal waits for it.
inline constexpr std::string_view kProvisionLockName = ".qel-provision.lock";

// A read-only list of installed agents that any number of callers and
// threads share without copying it. Each list is told apart by its serial:
// two lists with one serial hold the same agents, so what is made from a
// list may be kept while the serial stays.
class InstalledList {
 public:
  InstalledList();
  // A list of its own (a new serial) holding these agents.
  InstalledList(std::vector<InstalledAgent> agents);  // NOLINT: a list converts implicitly

  const std::vector<InstalledAgent>& agents() const { return data_->agents; }
  operator const std::vector<InstalledAgent>&() const { return data_->agents; }  // NOLINT
  std::vector<InstalledAgent>::const_iterator begin() const { return data_->agents.begin(); }
  std::vector<InstalledAgent>::const_iterator end() const { return data_->agents.end(); }
  const InstalledAgent& operator[](size_t i) const { return data_->agents[i]; }
  size_t size() const { return data_->agents.size(); }
  bool empty() const { return data_->agents.empty(); }
  uint64_t serial() const { return data_->serial; }

 private:
  struct data {
    std::vector<InstalledAgent> agents;
    uint64_t serial = 0;
  };
  std::shared_ptr<const data> data_;
};

// Every installed agent in ascending order of folder name. A missing
// agents folder is an empty list; a folder without a readable record (a
// link is none) is skipped. Another read failure is "qel: read agents dir:
// %w".
//
// The list is read once and handed out again while the library has not
// changed, which two stats tell: the agents folder's stamp (an agent added
// or removed) and its lock file's (every holder of the library lock, in any
// process, marks it while it holds it and touches it when done), with this
// process's own lock releases counted. A file in an agent folder changed
// by hand, without the lock, is seen once the 16 agent folders looked at
// every 100 ms in turn reach it (see snapshot.cc).
base::Result<InstalledList> ListInstalledShared();
// ListInstalledShared's agents as a copy of the caller's own.
base::Result<std::vector<InstalledAgent>> ListInstalled();

// The installed agents as ListInstalled lists them, without their staged
// manifests (Spec absent), read afresh from the disk: one read of each
// agent's record and nothing kept. For a caller that shows the records
// only. Errors as ListInstalled's.
base::Result<std::vector<InstalledAgent>> ListInstallRecords();

// The installed agent a person or a model means: "agent:" prefix removed,
// then an exact id or a reference ignoring case, else a unique name
// ignoring case. A blank reference is ErrAgentRefRequired; a name that
// several installs share is "qel: %q is ambiguous (a, b); use the full
// owner/name"; no match is ErrNotInstalled, worded "qel: no installed
// agent matches %q." followed by the installed agents, one per line. A
// reference with one answer is found in this process's snapshot of the
// library (kept by the rule of ListInstalledShared), or in a process that
// has none yet, in the index "agents/.index/refs" that holds the snapshot
// last taken for a lookup; then only the answer's record is read. After a
// change, every agent folder is stamped and the records that changed are
// read. The others read the whole library.
base::Result<InstalledAgent> ResolveInstalled(std::string_view ref);
extern const base::Error ErrNotInstalled;

}  // namespace qel
