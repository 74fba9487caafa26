#include "qel/library/library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "agentrun/bindings.h"
#include "base/files.h"
#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "qel/home/config.h"
#include "qel/library/library_internal.h"
#include "qel/store/store_client.h"

namespace qel {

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
constexpr const char* kSpecFile = "agent_manifest.json";

// The sorted names of a folder's entries that do not begin with a dot;
// ErrNotExist when it is missing.
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Dot names are the library's own (its lock, index and folders set
    // aside for deletion), never an agent's.
    if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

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

base::Result<std::string> AgentsRoot() {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, "agents");
}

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

// What a folder or file looked like: a change to a folder's entries (a file
// renamed in, created or removed) moves its change time, as touching a
// file does.
struct stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const stamp&) const = default;
  int64_t newest() const { return std::max(mtime_ns, ctime_ns); }
};

// The stamp of a folder (`dir`) or of a regular file; absent when the path
// is missing or something else.
std::optional<stamp> stampOf(const std::string& path, bool dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return std::nullopt;
  return stamp{st.st_dev, st.st_ino, stampNanos(st.st_mtim), stampNanos(st.st_ctim)};
}

// How many agent folders each call looks at for changes made without the
// library lock.
constexpr size_t kFoldersPerCall = 16;

// An agent folder as a list read it: the folder's stamp and those of the
// two files the list takes from it, so that a file rewritten in place is
// seen as well as one renamed over.
struct folderStamps {
  std::string dir;
  std::optional<stamp> folder, record, spec;

  static folderStamps of(const std::string& dir) {
    return {dir, stampOf(dir, true), stampOf(base::JoinPath(dir, kRecordFile), false),
            stampOf(base::JoinPath(dir, kSpecFile), false)};
  }
  bool operator==(const folderStamps&) const = default;
  int64_t newest() const {
    int64_t n = 0;
    for (const auto& st : {folder, record, spec}) {
      if (st) n = std::max(n, st->newest());
    }
    return n;
  }
};

// The installed list as last read, with the stamps of the agents folder,
// of its lock file and of every agent folder it had (with its record and
// staged manifest). It is handed out again while the library lock of this
// process has not been released since, neither the folder's nor the lock
// file's stamp has moved (another process's change moves one of them), and
// the agent folders looked at in turn have not moved either. A stamp too
// close to the moment of reading could hide a change made within the file
// system's clock tick, so such a list is read again next time.
//
// A kept list never changes: callers check it without a lock held, each
// looking at the next agent folders in turn, and a list read again replaces
// it whole.
struct keptList {
  std::string root;
  uint64_t generation = 0;
  stamp rootStamp;
  std::optional<stamp> lockStamp;
  std::vector<folderStamps> dirs;
  InstalledList list;
};

struct installedCache {
  std::mutex mu;  // guards `kept` (the pointer, not what it points to)
  std::shared_ptr<const keptList> kept;
  std::atomic<size_t> next{0};  // the first agent folder the next call looks at
  // Held while the folder is read, so that callers that find the kept list
  // stale read it once between them.
  std::mutex reading;

  std::shared_ptr<const keptList> load() {
    std::lock_guard<std::mutex> lock(mu);
    return kept;
  }
  void store(std::shared_ptr<const keptList> k) {
    std::lock_guard<std::mutex> lock(mu);
    kept = std::move(k);
  }
  bool fresh(const keptList* k, const std::string& r, uint64_t gen) {
    if (!k || r != k->root || gen != k->generation) return false;
    if (stampOf(k->root, true) != k->rootStamp) return false;
    if (stampOf(base::JoinPath(k->root, ".lock"), false) != k->lockStamp) return false;
    size_t n = std::min(k->dirs.size(), kFoldersPerCall);
    if (n == 0) return true;
    size_t first = next.fetch_add(n, std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
      const folderStamps& kept = k->dirs[(first + i) % k->dirs.size()];
      if (folderStamps::of(kept.dir) != kept) return false;
    }
    return true;
  }
};

installedCache& cache() {
  static installedCache* c = new installedCache();
  return *c;
}

std::atomic<uint64_t> listReads{0};
std::atomic<uint64_t> listSerials{0};

}  // namespace

InstalledList::InstalledList() : InstalledList(std::vector<InstalledAgent>{}) {}

InstalledList::InstalledList(std::vector<InstalledAgent> agents)
    : data_(std::make_shared<const data>(data{std::move(agents), ++listSerials})) {}

uint64_t installedListReads() { return listReads.load(); }

base::Result<InstalledList> ListInstalledShared() {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  installedCache& c = cache();
  uint64_t gen = libraryGeneration();
  auto kept = c.load();
  if (c.fresh(kept.get(), *root, gen)) return kept->list;
  std::lock_guard<std::mutex> reading(c.reading);
  // Another caller may have read the folder while this one waited.
  if (auto now = c.load(); now != kept && c.fresh(now.get(), *root, gen)) return now->list;
  c.store(nullptr);
  listReads++;

  int64_t startedAt = realNow();
  // The stamps come first: a change made while the folders are read moves
  // them past what is kept, so the next call reads again.
  auto rootStamp = stampOf(*root, true);
  auto lockStamp = stampOf(base::JoinPath(*root, ".lock"), false);
  std::vector<InstalledAgent> out;
  auto names = readDirNames(*root);
  if (!names) {
    if (names.error().Is(base::ErrNotExist)) return InstalledList();
    return base::Fail(base::Wrap(names.error(), "qel: read agents dir"));
  }
  std::vector<folderStamps> dirs;
  int64_t newest = rootStamp ? rootStamp->newest() : startedAt;
  if (lockStamp) newest = std::max(newest, lockStamp->newest());
  for (const auto& name : *names) {
    std::string dir = base::JoinPath(*root, name);
    auto st = folderStamps::of(dir);
    if (!st.folder) continue;
    newest = std::max(newest, st.newest());
    dirs.push_back(std::move(st));
    auto rec = readInstallRecord(dir);
    if (!rec) continue;  // a half-finished or damaged install
    InstalledAgent a;
    a.Manifest = std::move(*rec);
    a.Dir = dir;
    a.Spec = loadAgentSpec(dir, a.Manifest.BundleSHA256);
    out.push_back(std::move(a));
  }
  InstalledList list(std::move(out));
  if (rootStamp && newest + kStampTick < startedAt) {
    c.store(std::make_shared<const keptList>(keptList{*root, gen, *rootStamp, lockStamp, std::move(dirs), list}));
  }
  return list;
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
  if (auto hit = resolveIndexed(r)) return std::move(*hit);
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
  return base::Fail(
      base::Errorf("qel: no installed agent matches {}.\nInstalled:\n{}", base::Quote(r), summarizeInstalled(*list)));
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

  bool newDir = !base::PathExists(*dir);
  if (auto s = base::MkdirAll(*dir, kDirMode); !s) return base::Fail(base::Wrap(s.error(), "qel: create install dir"));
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
