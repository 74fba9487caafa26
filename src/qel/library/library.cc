#include "qel/library/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "agentrun/bindings.h"
#include "base/files.h"
#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "qel/home/config.h"
#include "qel/library/library_internal.h"
#include "qel/library/snapshot_internal.h"
#include "qel/store/store_client.h"

namespace qel {

const base::Error ErrNotInstalled = base::Error::New("qel: no installed agent matches the reference");

int64_t stampNanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t realNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return stampNanos(t);
}

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr const char* kRecordFile = "install.json";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Canonical JSON text of one store schema: blank and null count as {}.
std::optional<std::string> schemaText(std::string_view raw) {
  std::string t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return std::string("{}");
  auto compact = base::Compact(t);
  if (!compact) return std::nullopt;
  if (*compact == "null") return std::string("{}");
  return *compact;
}

}  // namespace

std::string sanitizeID(std::string_view id) {
  std::string t = base::TrimSpace(id);
  if (t.empty() || t == "." || t == "..") return "";
  for (unsigned char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "";
  }
  return t;
}

base::Result<std::string> AgentsRoot() { return HomePath("agents"); }

base::Result<std::string> AgentDir(std::string_view agentID) {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  std::string id = sanitizeID(agentID);
  if (id.empty()) return base::Fail(base::Errorf("qel: invalid agent id {}", base::Quote(agentID)));
  return base::JoinPath(*root, id);
}

std::optional<std::string> combineSpec(std::string_view inputsSchema, std::string_view outputsSchema) {
  auto in = schemaText(inputsSchema);
  auto out = schemaText(outputsSchema);
  if (!in || !out) return std::nullopt;
  if (*in == "{}" && *out == "{}") return std::nullopt;
  return "{\"inputs\":" + *in + ",\"outputs\":" + *out + "}";
}

namespace {

std::atomic<uint64_t> listSerials{0};

}  // namespace

InstalledList::InstalledList() : InstalledList(std::vector<InstalledAgent>{}) {}

InstalledList::InstalledList(std::vector<InstalledAgent> agents)
    : data_(std::make_shared<const data>(data{std::move(agents), ++listSerials})) {}

base::Result<InstalledList> ListInstalledShared() {
  auto snapshot = currentSnapshot(true);
  if (!snapshot) return base::Fail(snapshot.error());
  return (*snapshot)->list;
}

base::Result<std::vector<InstalledAgent>> ListInstalled() {
  auto list = ListInstalledShared();
  if (!list) return base::Fail(list.error());
  return list->agents();
}

std::string summarizeInstalled(const std::vector<InstalledAgent>& agents) {
  if (agents.empty()) return "  (none — find one with `orvel search`, then `orvel install <owner>/<name>`)";
  std::vector<std::string> lines;
  for (const auto& a : agents) lines.push_back("  " + a.Manifest.Ref + "  " + a.Manifest.Version);
  return base::Join(lines, "\n");
}

base::Result<InstalledAgent> ResolveInstalled(std::string_view ref) {
  std::string r(ref);
  if (auto inner = agentrun::ParseAgentToolRef(r)) r = *inner;
  r = base::TrimSpace(r);
  if (r.empty()) return base::Fail(ErrAgentRefRequired);
  // The snapshot names the folder; the answer's own record must still say
  // what the snapshot read there, else the snapshot is taken again once.
  std::shared_ptr<const LibrarySnapshot> stale;
  for (int attempt = 0; attempt < 2; attempt++) {
    auto snapshot = currentSnapshot(false, stale.get());
    if (!snapshot) break;  // the listing below words the error
    const SnapshotFolder* f = (*snapshot)->lookup(r);
    if (!f) break;  // ambiguous or unknown: the walk below words it
    InstalledAgent a;
    a.Dir = base::JoinPath((*snapshot)->root, f->name);
    auto rec = readRecordCounted(a.Dir);
    if (rec && rec->AgentID == f->id && rec->Ref == f->ref) {
      a.Spec = loadAgentSpec(a.Dir, rec->BundleSHA256);
      a.Manifest = std::move(*rec);
      return a;
    }
    stale = std::move(*snapshot);
  }
  auto list = ListInstalledShared();
  if (!list) return base::Fail(list.error());
  bool byName = r.find('/') == std::string::npos;
  std::vector<const InstalledAgent*> candidates;
  for (const auto& a : *list) {
    if (a.Manifest.AgentID == r || base::EqualFold(a.Manifest.Ref, r)) return a;
    if (byName && base::EqualFold(a.Manifest.Name(), r)) candidates.push_back(&a);
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1) {
    std::vector<std::string> refs;
    for (auto* c : candidates) refs.push_back(c->Manifest.Ref);
    return base::Fail(
        base::Errorf("qel: {} is ambiguous ({}); use the full owner/name", base::Quote(r), base::Join(refs, ", ")));
  }
  return base::Fail(base::Wrapf(ErrNotInstalled, "qel: no installed agent matches {}.\nInstalled:\n{}", base::Quote(r),
                                summarizeInstalled(*list)));
}

base::Result<std::vector<InstalledAgent>> ListInstallRecords() {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  int rootFd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    if (errno == ENOENT) return std::vector<InstalledAgent>{};
    return base::Fail(base::Wrap(base::PathError("open", *root, errno), "qel: read agents dir"));
  }
  std::unique_ptr<int, void (*)(int*)> closeRoot(&rootFd, [](int* fd) { ::close(*fd); });
  auto names = listAgentFolders(rootFd, *root);
  if (!names) return base::Fail(base::Wrap(names.error(), "qel: read agents dir"));
  std::vector<InstalledAgent> out;
  for (const auto& name : *names) {
    std::string dir = base::JoinPath(*root, name);
    auto rec = readInstallRecord(dir);
    if (!rec) continue;  // a half-finished or damaged install
    InstalledAgent a;
    a.Manifest = std::move(*rec);
    a.Dir = std::move(dir);
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<InstalledAgent> Remove(std::string_view ref) {
  auto lock = libraryLock::Acquire(false);
  if (!lock) return base::Fail(lock.error());
  auto agent = ResolveInstalled(ref);
  if (!agent) return base::Fail(agent.error());
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  std::string cleanRoot = base::CleanPath(*root);
  if (base::DirName(base::CleanPath(agent->Dir)) != cleanRoot)
    return base::Fail(base::Errorf("qel: refusing to remove {}: not inside {}", agent->Dir, cleanRoot));
  // A run preparing the agent's environment finishes first; one that
  // waits for it after the rename finds its folder gone. Without a lock
  // file to take (a folder that cannot be written) nothing is waited for.
  auto provisioning = base::FileLock::Acquire(nullptr, base::JoinPath(agent->Dir, std::string(kProvisionLockName)));
  auto aside = moveAside(cleanRoot, agent->Dir, agent->Manifest.AgentID);
  if (!aside) return base::Fail(base::Wrap(aside.error(), "qel: remove {}", agent->Dir));
  // The agent is out of the library; what cannot be deleted now, the next
  // holder of the lock deletes.
  (void)base::RemoveAll(*aside);
  return agent;
}

base::Result<InstallResult> installAgent(const base::Context& ctx, const Client& client, std::string_view ref,
                                         const InstallDecorator& decorate) {
  auto agent = client.Resolve(ctx, ref);
  if (!agent) return base::Fail(agent.error());
  // The id is checked before anything is fetched or written, and the same
  // trimmed id names the folder, the record and the download.
  auto dir = AgentDir(agent->AgentID);
  if (!dir) return base::Fail(dir.error());
  std::string id = sanitizeID(agent->AgentID);

  auto bundle = client.DownloadBundle(ctx, id);
  if (!bundle) return base::Fail(bundle.error());
  auto files = bundlestore::UnpackFiles(bundle->Data);
  if (!files) return base::Fail(base::Wrap(files.error(), "qel: downloaded bundle is not a valid archive"));
  bool hasRequirements = files->contains("requirements.txt");
  int64_t fileCount = static_cast<int64_t>(files->size());

  // Taking the lock finishes or clears what an earlier install killed
  // part-way left, so the folder holds one release at rest from here.
  auto lock = libraryLock::Acquire(true);
  if (!lock) return base::Fail(lock.error());

  std::string recordPath = base::JoinPath(*dir, kRecordFile);
  InstallResult result;
  result.Dir = *dir;
  result.Upgraded = base::PathExists(recordPath);
  std::optional<InstallManifest> previous;
  if (auto rec = readInstallRecord(*dir)) previous = std::move(*rec);

  // The folder is new only when this install made it (the agents folder is
  // there, the lock made it): only then does a failure below take it away
  // again. A look that fails is no proof that a folder is missing.
  bool newDir = ::mkdir(dir->c_str(), kDirMode) == 0;
  if (!newDir) {
    if (auto s = base::MkdirAll(*dir, kDirMode); !s)
      return base::Fail(base::Wrap(s.error(), "qel: create install dir"));
  }
  const std::string& sha = bundle->SHA256;
  // Until the record is written, nothing the installed release is read
  // from has changed.
  auto discard = [&] {
    discardStaged(*dir, sha);
    if (newDir) (void)base::RemoveAll(*dir);
  };
  auto staged = stageAgentSpec(stagedSpecPath(*dir, sha), *agent);
  if (!staged) {
    discard();
    return base::Fail(base::Wrap(staged.error(), "qel: stage manifest"));
  }
  if (auto s = writeFileAtomic(stagedBundlePath(*dir, sha), bundle->Data, kFileMode); !s) {
    discard();
    return base::Fail(base::Wrap(s.error(), "qel: write bundle"));
  }

  InstallManifest m;
  m.AgentID = id;
  m.Ref = agent->Ref;
  m.Version = agent->Version;
  m.Description = agent->Description;
  m.Category = agent->Category;
  m.BundleSHA256 = sha;
  m.FileCount = fileCount;
  m.HasRequirements = hasRequirements;
  m.InstalledAt = nowUnix();
  if (decorate) decorate(m, previous);
  if (auto s = writeManifest(*dir, m); !s) {
    discard();
    return base::Fail(s.error());
  }
  // Committed. Moving the staged files to their resting names is tidying:
  // readers find them under either name, and a move killed part-way is
  // finished by the next holder of the lock.
  tidyAgentFolder(*dir, sha);
  result.Manifest = std::move(m);
  result.SpecStaged = *staged;
  return result;
}

base::Result<InstallResult> Install(const base::Context& ctx, const Client& client, std::string_view ref) {
  return installAgent(ctx, client, ref, nullptr);
}

}  // namespace qel
