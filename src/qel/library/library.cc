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


namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr const char* kRecordFile = "install.json";
constexpr const char* kBundleFile = "bundle.tar.gz";
constexpr const char* kSpecFile = "agent_manifest.json";

// The sorted names of a folder's entries; ErrNotExist when it is missing.
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  return {};
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

bool stageAgentSpec(const std::string& dir, const Agent& agent) {
  std::string path = base::JoinPath(dir, kSpecFile);
  auto combined = combineSpec(agent.InputsSchema, agent.OutputsSchema);
  // Whatever cannot be staged leaves no manifest behind: one from an
  // earlier version would describe a bundle that is no longer there.
  if (!combined || !manifest::Decode(*combined)) {
    (void)removeFile(path);
    return false;
  }
  if (!writeFileAtomic(path, *combined + "\n", kFileMode)) {
    (void)removeFile(path);
    return false;
  }
  return true;
}

std::optional<manifest::Manifest> loadAgentSpec(const std::string& dir) {
  auto text = base::ReadFileLimit(base::JoinPath(dir, kSpecFile), 1 << 20, base::FileKind::kRegular);
  if (!text) return std::nullopt;
  auto m = manifest::Decode(*text);
  if (!m) return std::nullopt;
  bool declares = !m->Inputs.Properties.empty() || !m->Outputs.Properties.empty() ||
                  !m->Inputs.Media.Modality.empty() || !m->Outputs.Media.Modality.empty();
  if (!declares) return std::nullopt;
  return std::move(*m);
}

namespace {

// What a folder looked like: a change to its entries (a file renamed in,
// created or removed) moves its change time.
struct dirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const dirStamp&) const = default;
};

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::optional<dirStamp> stampOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dirStamp{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The installed list as last read, with the stamps of the agents folder
// and of every sub-folder it had. It is used again while the library lock
// of this process has not been released since, and no folder's stamp has
// moved (another process's change moves them). A stamp too close to the
// moment of reading could hide a change made within the file system's
// clock tick, so such a list is read again next time.
struct installedCache {
  std::mutex mu;
  bool valid = false;
  std::string root;
  uint64_t generation = 0;
  dirStamp rootStamp;
  std::vector<std::pair<std::string, dirStamp>> dirs;
  std::vector<InstalledAgent> list;

  bool fresh(const std::string& r, uint64_t gen) const {
    if (!valid || r != root || gen != generation) return false;
    if (stampOf(root) != rootStamp) return false;
    for (const auto& [dir, stamp] : dirs) {
      if (stampOf(dir) != stamp) return false;
    }
    return true;
  }
};

installedCache& cache() {
  static installedCache* c = new installedCache();
  return *c;
}

constexpr int64_t kStampTick = 100'000'000;  // 100 ms

std::atomic<uint64_t> listReads{0};

int64_t realNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

}  // namespace

uint64_t installedListReads() { return listReads.load(); }

base::Result<std::vector<InstalledAgent>> ListInstalled() {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  installedCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  uint64_t gen = libraryGeneration();
  if (c.fresh(*root, gen)) return c.list;
  c.valid = false;
  listReads++;

  int64_t startedAt = realNow();
  auto rootStamp = stampOf(*root);
  std::vector<InstalledAgent> out;
  auto names = readDirNames(*root);
  if (!names) {
    if (names.error().Is(base::ErrNotExist)) return out;
    return base::Fail(base::Wrap(names.error(), "qel: read agents dir"));
  }
  std::vector<std::pair<std::string, dirStamp>> dirs;
  int64_t newest = rootStamp ? std::max(rootStamp->mtime_ns, rootStamp->ctime_ns) : startedAt;
  for (const auto& name : *names) {
    std::string dir = base::JoinPath(*root, name);
    auto stamp = stampOf(dir);
    if (!stamp) continue;
    dirs.emplace_back(dir, *stamp);
    newest = std::max({newest, stamp->mtime_ns, stamp->ctime_ns});
    auto rec = readInstallRecord(dir);
    if (!rec) continue;  // a half-finished or damaged install
    InstalledAgent a;
    a.Manifest = std::move(*rec);
    a.Dir = dir;
    a.Spec = loadAgentSpec(dir);
    out.push_back(std::move(a));
  }
  if (rootStamp && newest + kStampTick < startedAt) {
    c.valid = true;
    c.root = *root;
    c.generation = gen;
    c.rootStamp = *rootStamp;
    c.dirs = std::move(dirs);
    c.list = out;
  }
  return out;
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
  auto list = ListInstalled();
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
  if (auto s = base::RemoveAll(agent->Dir); !s)
    return base::Fail(base::Wrap(s.error(), "qel: remove {}", agent->Dir));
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
  if (!files)
    return base::Fail(base::Wrap(files.error(), "qel: downloaded bundle is not a valid archive"));
  bool hasRequirements = files->contains("requirements.txt");
  int64_t fileCount = static_cast<int64_t>(files->size());

  auto lock = libraryLock::Acquire(true);
  if (!lock) return base::Fail(lock.error());

  std::string recordPath = base::JoinPath(*dir, kRecordFile);
  std::string bundlePath = base::JoinPath(*dir, kBundleFile);
  InstallResult result;
  result.Dir = *dir;
  result.Upgraded = base::PathExists(recordPath);
  std::optional<InstallManifest> previous;
  if (auto rec = readInstallRecord(*dir)) previous = std::move(*rec);

  bool newDir = !base::PathExists(*dir);
  if (auto s = base::MkdirAll(*dir, kDirMode); !s)
    return base::Fail(base::Wrap(s.error(), "qel: create install dir"));
  // The bundle in place before, to put back when the record cannot follow.
  std::optional<std::string> oldBundle;
  if (auto b = base::ReadFileLimit(bundlePath, MaxBundleBytes, base::FileKind::kRegular)) oldBundle = std::move(*b);
  auto rollback = [&] {
    if (oldBundle) {
      (void)writeFileAtomic(bundlePath, *oldBundle, kFileMode);
    } else {
      (void)removeFile(bundlePath);
    }
    if (newDir) ::rmdir(dir->c_str());
  };

  if (auto s = writeFileAtomic(bundlePath, bundle->Data, kFileMode); !s) {
    if (newDir) ::rmdir(dir->c_str());
    return base::Fail(base::Wrap(s.error(), "qel: write bundle"));
  }

  InstallManifest m;
  m.AgentID = id;
  m.Ref = agent->Ref;
  m.Version = agent->Version;
  m.Description = agent->Description;
  m.Category = agent->Category;
  m.BundleSHA256 = bundle->SHA256;
  m.FileCount = fileCount;
  m.HasRequirements = hasRequirements;
  m.InstalledAt = nowUnix();
  if (decorate) decorate(m, previous);
  if (auto s = writeManifest(*dir, m); !s) {
    rollback();
    return base::Fail(s.error());
  }
  result.Manifest = std::move(m);
  result.SpecStaged = stageAgentSpec(*dir, *agent);
  return result;
}

base::Result<InstallResult> Install(const base::Context& ctx, const Client& client, std::string_view ref) {
  return installAgent(ctx, client, ref, nullptr);
}

}  // namespace qel
