// The library's freshness rule, stated once.
//
// A snapshot (snapshot_internal.h) is the library as one reading saw it:
// the stamps of the agents folder and of its lock file, taken first, then
// every agent folder with the stamps of the folder, its record and its
// resting manifest, and what was read there. The list of installed agents
// and the lookup of a reference are both answered from this process's
// snapshot, without reading the disk again, while:
//   1. the library's two stamps are those the snapshot was taken after;
//   2. both, and every folder's stamps, were older than the file system's
//      clock tick (kStampTick) when it was taken: a change made within the
//      tick of a stamp may leave it as it was, one made later never does;
//   3. the lock file carries no mark of a change under way (it is empty);
//   4. no library lock was released in this process since it was taken.
// The two stamps suffice for every change made through the library: an
// install, upgrade or removal, the shared-agent changes and the lock
// holder's clean-up all hold the library lock, whose holder marks the lock
// file when it takes it and clears the mark and touches the file when it
// lets go (library_lock.cc). So each of them, in any process, moves the lock
// file's stamp, and one killed part-way leaves the mark until the next
// holder clears it. An agent folder added, removed or renamed, with the
// lock or without, moves the agents folder's stamp.
//
// What moves neither stamp is a file in an agent folder changed by hand,
// without the lock (a record edited, a manifest copied in). For those a
// process that answers from a snapshot looks at the stamps of 16 agent
// folders in turn once every kSampleEvery, whatever the number of calls, so
// such a change is seen within (folders / 16) of those intervals; a
// command that ends sooner looks at none. A lookup still reads its
// answer's own record, and one that no longer says what the snapshot said
// makes the snapshot be taken again.
//
// A snapshot that does not answer is taken again: the folders are listed
// and stamped, and a folder whose stamps equal those in the earlier
// snapshot, and were settled when that one was taken, keeps what it read;
// every other folder's record (and manifest) is read. Links inside the
// library are never followed: a link in place of an agent folder, a record
// or a manifest is not one (the library never makes one) and is taken as
// missing, by the stamps and by the reads alike.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"
#include "qel/library/snapshot_internal.h"

namespace qel {

namespace {

constexpr const char* kLockName = ".lock";
constexpr const char* kRecordName = "install.json";
constexpr const char* kSpecName = "agent_manifest.json";
// How many agent folders one sample looks at, and how often a process
// answering from a snapshot takes one.
constexpr size_t kSampled = 16;
constexpr int64_t kSampleEvery = kStampTick;

std::atomic<uint64_t> takes{0};
std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> samples{0};

Stamp stampOfStat(const struct stat& st) {
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
               stampNanos(st.st_mtim), stampNanos(st.st_ctim)};
}

// `dirFd` may be AT_FDCWD with `name` a whole path.
FolderStamps folderStampsAt(int dirFd, const std::string& name) {
  return FolderStamps{stampAt(dirFd, name.c_str(), true), stampAt(dirFd, (name + "/" + kRecordName).c_str(), false),
                      stampAt(dirFd, (name + "/" + kSpecName).c_str(), false)};
}

// The agents folder is reached as its path says (it may be a link the
// user made); the lock file inside it never through a link.
LibraryStamps libraryStamps(const std::string& root) {
  LibraryStamps s;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) s.root = stampOfStat(st);
  s.lock = stampAt(AT_FDCWD, (root + "/" + kLockName).c_str(), false);
  return s;
}

// Whether time `t` was more than a clock tick before `at`; the times may
// come from an index file of any content, so the difference is taken
// without overflow.
bool settledBy(int64_t t, int64_t at) {
  if (t >= at) return false;
  uint64_t gap = static_cast<uint64_t>(at) - static_cast<uint64_t>(t);
  return gap > static_cast<uint64_t>(kStampTick);
}

bool sameFolder(const SnapshotFolder& a, const SnapshotFolder& b) {
  return a.name == b.name && a.readable == b.readable && a.id == b.id && a.ref == b.ref;
}

size_t settledCount(const LibrarySnapshot& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.folderStamps.size(); i++) n += s.settledFolder(i) ? 1 : 0;
  return n;
}

// Reads the library at `root`. A folder keeps what `earlier` read of it
// when its stamps are the same and were settled then (with `agents`, only
// when `earlier` holds the whole agent); records are read for the rest,
// and with `agents` their manifests too.
base::Result<std::shared_ptr<const LibrarySnapshot>> take(const std::string& root, const LibrarySnapshot* earlier,
                                                          bool agents, uint64_t generation) {
  takes++;
  auto s = std::make_shared<LibrarySnapshot>();
  s->root = root;
  s->generation = generation;
  s->takenAt = realNow();
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    if (errno != ENOENT) return base::Fail(base::Wrap(base::PathError("open", root, errno), "qel: read agents dir"));
    s->hasAgents = true;  // nothing installed
    return std::shared_ptr<const LibrarySnapshot>(std::move(s));
  }
  std::unique_ptr<int, void (*)(int*)> closeRoot(&rootFd, [](int* fd) { ::close(*fd); });
  // The stamps come first: a change made while the folders are read moves
  // them past what the snapshot holds.
  struct stat st {};
  if (::fstat(rootFd, &st) == 0) s->stamps.root = stampOfStat(st);
  s->stamps.lock = stampAt(rootFd, kLockName, false);
  auto names = listAgentFolders(rootFd, root);
  if (!names) return base::Fail(base::Wrap(names.error(), "qel: read agents dir"));

  if (earlier && (earlier->root != root || !earlier->hasFolderStamps())) earlier = nullptr;
  size_t k = 0;  // the earlier folders, merged by name
  s->folders.reserve(names->size());
  s->folderStamps.reserve(names->size());
  std::vector<InstalledAgent> list;
  for (auto& name : *names) {
    FolderStamps stamps = folderStampsAt(rootFd, name);
    if (!stamps.folder) continue;  // gone since the listing
    const SnapshotFolder* old = nullptr;
    if (earlier) {
      while (k < earlier->folders.size() && earlier->folders[k].name < name) k++;
      if (k < earlier->folders.size() && earlier->folders[k].name == name && earlier->folderStamps[k] == stamps &&
          earlier->settledFolder(k))
        old = &earlier->folders[k];
    }
    s->folderStamps.push_back(stamps);
    if (old && (!agents || !old->readable || old->agent >= 0)) {
      SnapshotFolder f = *old;
      f.agent = -1;
      if (agents && f.readable) {
        f.agent = static_cast<int>(list.size());
        list.push_back(earlier->list[static_cast<size_t>(old->agent)]);
      }
      s->folders.push_back(std::move(f));
      continue;
    }
    SnapshotFolder f;
    f.name = std::move(name);
    std::string dir = base::JoinPath(root, f.name);
    if (stamps.record) {
      bool unread = false;
      if (auto rec = readRecordCounted(dir, &unread)) {
        f.readable = true;
        f.id = rec->AgentID;
        f.ref = rec->Ref;
        if (agents) {
          InstalledAgent a;
          a.Spec = loadAgentSpec(dir, rec->BundleSHA256);
          a.Manifest = std::move(*rec);
          a.Dir = std::move(dir);
          f.agent = static_cast<int>(list.size());
          list.push_back(std::move(a));
        }
      } else if (unread) {
        f.unread = s->anyUnread = true;
      }
    }
    s->folders.push_back(std::move(f));
  }
  for (const auto& fs : s->folderStamps) s->foldersNewest = std::max(s->foldersNewest, fs.newest());
  s->hasAgents = agents;
  if (agents) s->list = InstalledList(std::move(list));
  return std::shared_ptr<const LibrarySnapshot>(std::move(s));
}

// What this process answers from.
struct processSnapshot {
  std::mutex mu;  // guards the two pointers, not what they point to
  std::shared_ptr<const LibrarySnapshot> kept;
  // The one this process last read from the index or wrote to it.
  std::shared_ptr<const LibrarySnapshot> onDisk;
  std::atomic<size_t> next{0};  // the first folder the next sample looks at
  std::atomic<int64_t> lastSample{realNow()};
  // Held while a snapshot is taken, so that callers that find theirs
  // stale take one between them.
  std::mutex taking;

  std::shared_ptr<const LibrarySnapshot> load() {
    std::lock_guard<std::mutex> lock(mu);
    return kept;
  }
  void store(std::shared_ptr<const LibrarySnapshot> s) {
    std::lock_guard<std::mutex> lock(mu);
    kept = std::move(s);
  }

  // The rule: whether `s` answers for the library whose stamps are `now`.
  static bool answers(const LibrarySnapshot& s, const std::string& root, uint64_t generation, bool agents,
                      const LibraryStamps& now) {
    return s.root == root && s.generation == generation && (!agents || s.hasAgents) && s.stamps == now && s.whole();
  }

  // For changes made by hand: false when the folders looked at have moved.
  // Looks at none until kSampleEvery has passed since the last look.
  // One loaded without the folders' stamps is taken again at its first
  // sample.
  bool sampleHolds(const LibrarySnapshot& s) {
    if (s.folders.empty()) return true;
    int64_t t = realNow();
    int64_t last = lastSample.load(std::memory_order_relaxed);
    if (t - last < kSampleEvery || !lastSample.compare_exchange_strong(last, t)) return true;
    if (!s.hasFolderStamps()) return false;
    samples++;
    size_t n = std::min(s.folders.size(), kSampled);
    size_t first = next.fetch_add(n, std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
      size_t at = (first + i) % s.folders.size();
      if (folderStampsAt(AT_FDCWD, base::JoinPath(s.root, s.folders[at].name)) != s.folderStamps[at]) return false;
    }
    return true;
  }
};

processSnapshot& process() {
  static processSnapshot* p = new processSnapshot();
  return *p;
}

// Whether writing `s` as the index spares later lookups work that the
// index on disk (`onDisk`, as this process last saw it) does not.
bool worthSaving(const LibrarySnapshot& s, const LibrarySnapshot* onDisk) {
  // An unread folder would be written as one without a record.
  if (!s.stamps.root || s.anyUnread) return false;
  if (!onDisk || onDisk->root != s.root) return true;
  if (onDisk->stamps != s.stamps || onDisk->folders.size() != s.folders.size()) return true;
  if (!onDisk->hasFolderStamps() || onDisk->folderStamps != s.folderStamps) return true;
  for (size_t i = 0; i < s.folders.size(); i++) {
    if (!sameFolder(onDisk->folders[i], s.folders[i])) return true;
  }
  // The same library: only an index that vouches for more.
  return (s.whole() && !onDisk->whole()) || settledCount(s) > settledCount(*onDisk);
}

}  // namespace

std::optional<Stamp> stampAt(int dirFd, const char* rel, bool dir) {
  struct stat st {};
  if (::fstatat(dirFd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOfStat(st);
}

int64_t FolderStamps::newest() const {
  int64_t n = 0;
  for (const auto* s : {&folder, &record, &spec}) {
    if (*s) n = std::max(n, (*s)->newest());
  }
  return n;
}

bool LibrarySnapshot::settled(const std::optional<Stamp>& s) const { return !s || settledBy(s->newest(), takenAt); }

bool LibrarySnapshot::settledFolder(size_t i) const {
  return !folders[i].unread && settledBy(folderStamps[i].newest(), takenAt);
}

bool LibrarySnapshot::whole() const {
  if (anyUnread || !settled(stamps.root) || !settled(stamps.lock)) return false;
  if (stamps.lock && stamps.lock->size != 0) return false;  // a change under way, or one killed part-way
  return settledBy(foldersNewest, takenAt);
}

const SnapshotFolder* LibrarySnapshot::lookup(std::string_view ref) const {
  bool byName = ref.find('/') == std::string_view::npos;
  std::vector<const SnapshotFolder*> candidates;
  for (const auto& f : folders) {
    if (!f.readable) continue;
    if (f.id == ref || base::EqualFold(f.ref, ref)) return &f;
    if (byName) {
      auto slash = f.ref.rfind('/');
      std::string_view name = std::string_view(f.ref).substr(slash == std::string::npos ? 0 : slash + 1);
      if (base::EqualFold(name, ref)) candidates.push_back(&f);
    }
  }
  return candidates.size() == 1 ? candidates.front() : nullptr;
}

base::Result<std::vector<std::string>> listAgentFolders(int rootFd, const std::string& root) {
  // The listing's types spare a look at each of a thousand folders.
  return base::ReadDirNamesAt(rootFd, root, [rootFd](std::string_view name, base::DirEntryType type) {
    // Dot names are the library's own (its lock, index and folders set
    // aside for deletion), never an agent's.
    if (name.empty() || name.front() == '.') return false;
    if (type == base::DirEntryType::kUnknown) return stampAt(rootFd, std::string(name).c_str(), true).has_value();
    return type == base::DirEntryType::kDir;
  });
}

base::Result<std::shared_ptr<const LibrarySnapshot>> currentSnapshot(bool agents, const LibrarySnapshot* distrust) {
  auto root = AgentsRoot();
  if (!root) return base::Fail(root.error());
  processSnapshot& p = process();
  auto kept = p.load();
  bool moved = false;  // a sample found a folder changed by hand
  if (kept && kept.get() != distrust) {
    uint64_t gen = libraryGeneration();
    if (processSnapshot::answers(*kept, *root, gen, agents, libraryStamps(*root))) {
      if (p.sampleHolds(*kept)) return kept;
      moved = true;
    }
  }

  std::lock_guard<std::mutex> taking(p.taking);
  // Another caller may have taken one while this one waited; it answers
  // only for the library as it is now.
  uint64_t gen = libraryGeneration();
  LibraryStamps now = libraryStamps(*root);
  if (auto k = p.load();
      k && k.get() != distrust && !(k == kept && moved) && processSnapshot::answers(*k, *root, gen, agents, now))
    return k;
  kept = p.load();
  // What a distrusted snapshot read is read again, whatever its stamps say.
  std::shared_ptr<const LibrarySnapshot> earlier = kept.get() == distrust ? nullptr : kept;
  bool fromIndex = !agents && !earlier && !distrust;  // a process with no snapshot of its own
  if (fromIndex || (earlier && !earlier->hasFolderStamps())) {
    // The index, with its folders' stamps only when it does not answer.
    auto disk = loadIndex(*root, fromIndex ? &now : nullptr);
    if (disk) {
      disk->generation = gen;
      auto loaded = std::make_shared<const LibrarySnapshot>(std::move(*disk));
      if (loaded->hasFolderStamps()) {
        std::lock_guard<std::mutex> lock(p.mu);
        p.onDisk = loaded;
      }
      if (fromIndex && processSnapshot::answers(*loaded, *root, gen, false, now)) {
        p.store(loaded);
        return loaded;
      }
      earlier = std::move(loaded);
    } else {
      earlier = nullptr;
    }
  }
  // A process that has held whole agents goes on holding them.
  auto taken = take(*root, earlier.get(), agents || (earlier && earlier->hasAgents && !earlier->folders.empty()), gen);
  if (!taken) return base::Fail(taken.error());
  if (!agents) {
    std::shared_ptr<const LibrarySnapshot> onDisk;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      onDisk = p.onDisk;
    }
    if (worthSaving(**taken, onDisk.get())) {
      saveIndex(**taken);
      std::lock_guard<std::mutex> lock(p.mu);
      p.onDisk = *taken;
    }
  }
  p.store(*taken);
  return *taken;
}

base::Result<InstallManifest> readRecordCounted(const std::string& dir, bool* unread) {
  reads++;
  return readInstallRecord(dir, unread);
}

void forgetProcessSnapshot() {
  processSnapshot& p = process();
  std::lock_guard<std::mutex> lock(p.mu);
  p.kept.reset();
  p.onDisk.reset();
}

uint64_t snapshotTakes() { return takes.load(); }
uint64_t recordReads() { return reads.load(); }
uint64_t folderSamples() { return samples.load(); }

}  // namespace qel
