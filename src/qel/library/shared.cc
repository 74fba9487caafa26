#include "qel/library/shared.h"

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "qel/library/library_internal.h"

namespace qel {

const base::Error ErrAccessRemoved =
    base::Error::New("qel: access to this agent was removed by the person who shared it");
const base::Error ErrSharedNotAcknowledged = base::Error::New(
    "qel: this agent was shared with you and orvel-store has not reviewed it; accept the notice before the first "
    "run");

bool InstallManifest::IsShared() const { return Source == "shared"; }

bool InstallManifest::NeedsAcknowledgement() const { return IsShared() && !AccessRemoved && !TrustAck; }

std::string InstallManifest::SharedByLabel() const {
  if (!SharedByLogin.empty() && !SharedBy.empty()) return SharedByLogin + " (" + SharedBy + ")";
  if (!SharedBy.empty()) return SharedBy;
  return SharedByLogin;
}

base::Status InstallManifest::RunBlock() const {
  if (AccessRemoved) return base::Fail(base::Wrapf(ErrAccessRemoved, "{} ({})", ErrAccessRemoved, Ref));
  if (NeedsAcknowledgement())
    return base::Fail(base::Wrapf(ErrSharedNotAcknowledged, "{} ({})", ErrSharedNotAcknowledged, Ref));
  return {};
}

base::Result<InstallResult> InstallShared(const base::Context& ctx, const Client& client, const SharedAgent& agent) {
  if (client.Token.empty()) return base::Fail(ErrNotSignedIn);
  std::string sharedBy = base::ToLower(base::TrimSpace(agent.OwnerEmail));
  // The shared fields go into the first record written, under the library
  // lock, and the acceptance is taken from the record in the very folder
  // being written, so it can neither be lost to a concurrent change nor
  // borrowed from another agent whose name happens to equal this id.
  InstallDecorator decorate = [&](InstallManifest& m, const std::optional<InstallManifest>& previous) {
    bool accepted = previous && previous->AgentID == m.AgentID && previous->IsShared() && previous->TrustAck;
    m.Source = "shared";
    m.SharedBy = sharedBy;
    m.SharedByLogin = agent.OwnerLogin;
    m.TrustAck = accepted;
    m.AccessRemoved = false;
  };
  return installAgent(ctx, client, agent.AgentID, decorate);
}

base::Status AcknowledgeShared(std::string_view ref) {
  auto lock = libraryLock::Acquire(false);
  if (!lock) return base::Fail(lock.error());
  auto agent = ResolveInstalled(ref);
  if (!agent) return base::Fail(agent.error());
  // The kept list may lag a record changed by hand: the one written back
  // is the one on disk, read under the lock.
  auto m = readInstallRecord(agent->Dir);
  if (!m) return base::Fail(base::Wrap(m.error(), "qel: read manifest"));
  if (m->AgentID != agent->Manifest.AgentID || !m->IsShared()) return {};
  m->TrustAck = true;
  return writeManifest(agent->Dir, *m);
}

namespace {

// The bundles an install's folder may hold for its record: the resting one
// and the staged one of its release.
std::vector<std::string> bundlePaths(const std::string& dir, const InstallManifest& m) {
  std::vector<std::string> paths = {base::JoinPath(dir, "bundle.tar.gz")};
  if (isDigest(m.BundleSHA256)) paths.push_back(stagedBundlePath(dir, m.BundleSHA256));
  return paths;
}

base::Status removeBundles(const std::string& dir, const InstallManifest& m) {
  for (const auto& path : bundlePaths(dir, m)) {
    if (auto s = base::RemoveAll(path); !s) return base::Fail(base::Wrap(s.error(), "qel: remove staged bundle"));
  }
  return {};
}

bool holdsBundle(const std::string& dir, const InstallManifest& m) {
  for (const auto& path : bundlePaths(dir, m)) {
    if (base::PathExists(path)) return true;
  }
  return false;
}

}  // namespace

base::Status revokeInstall(const InstalledAgent& agent) {
  InstallManifest m = agent.Manifest;
  m.AccessRemoved = true;
  if (auto s = writeManifest(agent.Dir, m); !s) return s;
  return removeBundles(agent.Dir, m);
}

base::Result<SharedSyncReport> SyncShared(const base::Context& ctx, const Client& client) {
  if (client.Token.empty()) return base::Fail(ErrNotSignedIn);
  auto list = ListInstalledShared();
  if (!list) return base::Fail(list.error());
  std::vector<const InstalledAgent*> shared;
  for (const auto& a : *list) {
    if (a.Manifest.IsShared()) shared.push_back(&a);
  }
  SharedSyncReport report;
  if (shared.empty()) return report;

  auto resp = client.SharedWithMe(ctx);
  if (!resp) return base::Fail(resp.error());
  std::set<std::string> ids;
  for (const auto& s : resp->Agents) ids.insert(s.AgentID);
  // A list shorter than the store's own count is a partial answer: an
  // install missing from it may still be shared, so none is judged by it.
  bool complete = resp->Count <= static_cast<int64_t>(resp->Agents.size());

  for (const InstalledAgent* a : shared) {
    report.Checked++;
    const std::string& id = a->Manifest.AgentID;
    if (a->Manifest.AccessRemoved) {
      // A switch-off killed between its record and the deletion left the
      // bundle behind: it goes now, under the lock, while the record on
      // disk still says switched off. Not shared again, the install is
      // reported as switched off by this check, as the killed one never
      // could.
      bool finished = false;
      if (holdsBundle(a->Dir, a->Manifest)) {
        if (auto lock = libraryLock::Acquire(false)) {
          auto fresh = readInstallRecord(a->Dir);
          finished = fresh && fresh->AgentID == id && fresh->AccessRemoved && removeBundles(a->Dir, *fresh);
        }
      }
      if (ids.contains(id)) {
        report.Restored.push_back(a->Manifest.Ref);
      } else if (finished) {
        report.Removed.push_back(a->Manifest.Ref);
      }
      continue;
    }
    if (ids.contains(id) || !complete) continue;
    auto visible = client.CanSee(ctx, id);
    if (!visible) continue;  // offline or refused: never a reason to switch off

    // The store was asked without the lock; the record is read again under
    // it, and only an install still in the state that was judged changes.
    auto lock = libraryLock::Acquire(false);
    if (!lock) continue;
    auto fresh = readInstallRecord(a->Dir);
    if (!fresh || fresh->AgentID != id || !fresh->IsShared() || fresh->AccessRemoved) continue;
    if (*visible) {
      fresh->Source.clear();
      if (writeManifest(a->Dir, *fresh)) report.Public.push_back(fresh->Ref);
    } else {
      InstalledAgent current{*fresh, a->Dir, a->Spec};
      if (revokeInstall(current)) report.Removed.push_back(fresh->Ref);
    }
  }
  return report;
}

}  // namespace qel
