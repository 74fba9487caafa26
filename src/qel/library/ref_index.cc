// The reference index: which agent folder holds which id and reference,
// kept in "agents/.index" so that resolving one reference reads one
// install record rather than all of them.
//
// The index is only ever a hint checked against the disk. Each lookup
// lists the agents folder (its entries' names and types) and takes the
// stamp of every folder's install.json; an entry whose record has the
// stamp the index holds, and a stamp old enough that a change within the
// file system's clock tick cannot hide behind it, gives its id and
// reference from the index; any other folder's record is read. So an
// install, upgrade or removal by any process, or a record edited by hand,
// is seen by the next lookup, and the answer is the one a walk over every
// record gives. The answer's own record is then read and must still say
// what the index said.
//
// A lookup that had to read records writes the index again (atomically,
// best effort: a library that cannot be written to is only slower).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

namespace {

constexpr const char* kIndexFile = ".index";
constexpr std::string_view kIndexHeader = "orvel-library-index 1";
constexpr int64_t kIndexLimit = 16 << 20;
// A stamp this close to the moment the index was made could hide a change
// made within the same clock tick.
constexpr int64_t kTick = 100'000'000;  // 100 ms

struct recordStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const recordStamp&) const = default;
};

std::atomic<uint64_t> recordReads{0};

// A record read by a lookup, counted.
base::Result<InstallManifest> readCounted(const std::string& dir) {
  recordReads++;
  return readInstallRecord(dir);
}

int64_t stampNanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// One agent folder as the index knows it: its record's stamp (absent: the
// folder has no regular install.json) and, when the record was readable,
// its id and reference.
struct indexEntry {
  std::optional<recordStamp> stamp;
  bool readable = false;
  std::string id, ref;
};

struct refIndex {
  int64_t madeAt = 0;
  std::map<std::string, indexEntry> entries;
};

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

template <typename T>
bool number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The index as written by writeIndex; absent when missing or not of that
// form.
std::optional<refIndex> readIndex(const std::string& root) {
  auto text = base::ReadFileLimit(base::JoinPath(root, kIndexFile), kIndexLimit, base::FileKind::kRegular);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  auto line = [&rest]() -> std::optional<std::string_view> {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return l;
  };
  auto head = line();
  if (!head) return std::nullopt;
  auto fields = splitTabs(*head);
  refIndex idx;
  if (fields.size() != 2 || fields[0] != kIndexHeader || !number(fields[1], idx.madeAt)) return std::nullopt;
  while (!rest.empty()) {
    auto l = line();
    if (!l) return std::nullopt;
    auto f = splitTabs(*l);
    indexEntry e;
    if (f.size() == 2 && f[1] == "-") {
      // No record.
    } else if (f.size() == 6 || f.size() == 8) {
      recordStamp st;
      if (!number(f[1], st.dev) || !number(f[2], st.ino) || !number(f[3], st.size) || !number(f[4], st.mtime) ||
          !number(f[5], st.ctime))
        return std::nullopt;
      e.stamp = st;
      if (f.size() == 8) {
        e.readable = true;
        e.id = std::string(f[6]);
        e.ref = std::string(f[7]);
      }
    } else {
      return std::nullopt;
    }
    idx.entries.emplace(std::string(f[0]), std::move(e));
  }
  return idx;
}

bool storable(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

void writeIndex(const std::string& root, const refIndex& idx) {
  std::string out = fmt::format("{}\t{}\n", kIndexHeader, idx.madeAt);
  for (const auto& [name, e] : idx.entries) {
    if (!storable(name) || !storable(e.id) || !storable(e.ref)) return;
    if (!e.stamp) {
      out += name + "\t-\n";
      continue;
    }
    const recordStamp& s = *e.stamp;
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}", name, s.dev, s.ino, s.size, s.mtime, s.ctime);
    if (e.readable) out += "\t" + e.id + "\t" + e.ref;
    out += "\n";
  }
  (void)writeFileAtomic(base::JoinPath(root, kIndexFile), out, 0600);
}

int64_t indexClock() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return stampNanos(t);
}

// The names of the agents folder's sub-folders in ascending order, as the
// listing takes them (a link to a folder is not one).
base::Result<std::vector<std::string>> folderNames(int rootFd, const std::string& root) {
  int fd = ::dup(rootFd);
  if (fd < 0) return base::Fail(base::PathError("open", root, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("open", root, err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      dir = ::fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", root, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// The stamp of a folder's install.json when it is a regular file (as the
// record reader follows a link, so does this).
std::optional<recordStamp> recordStampOf(int rootFd, const std::string& name) {
  struct stat st{};
  std::string rel = name + "/install.json";
  if (::fstatat(rootFd, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return recordStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), stampNanos(st.st_mtim), stampNanos(st.st_ctim)};
}

}  // namespace

uint64_t indexedRecordReads() { return recordReads.load(); }

std::optional<InstalledAgent> resolveIndexed(std::string_view ref) {
  auto root = AgentsRoot();
  if (!root) return std::nullopt;
  int rootFd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closeRoot(&rootFd, [](int* fd) { ::close(*fd); });

  auto kept = readIndex(*root);
  int64_t startedAt = indexClock();
  auto names = folderNames(rootFd, *root);
  if (!names) return std::nullopt;

  refIndex now;
  now.madeAt = startedAt;
  bool changed = !kept;
  for (const auto& name : *names) {
    indexEntry e;
    e.stamp = recordStampOf(rootFd, name);
    const indexEntry* old = nullptr;
    if (kept) {
      auto it = kept->entries.find(name);
      if (it != kept->entries.end()) old = &it->second;
    }
    bool trusted = old && old->stamp == e.stamp &&
                   (!e.stamp || std::max(e.stamp->mtime, e.stamp->ctime) + kTick < kept->madeAt);
    if (trusted) {
      e = *old;
    } else if (e.stamp) {
      if (auto rec = readCounted(base::JoinPath(*root, name))) {
        e.readable = true;
        e.id = rec->AgentID;
        e.ref = rec->Ref;
      }
      // A record still too new to be trusted is read until an index made
      // later than it can vouch for it.
      if (!old || old->stamp != e.stamp || std::max(e.stamp->mtime, e.stamp->ctime) + kTick < startedAt)
        changed = true;
    } else {
      changed = true;
    }
    now.entries.emplace(name, std::move(e));
  }
  if (kept && kept->entries.size() != now.entries.size()) changed = true;
  if (changed) writeIndex(*root, now);

  // The walk of ResolveInstalled, over the entries in folder order.
  bool byName = ref.find('/') == std::string_view::npos;
  const std::string* answer = nullptr;
  std::vector<const std::string*> candidates;
  for (const auto& [name, e] : now.entries) {
    if (!e.readable) continue;
    if (e.id == ref || base::EqualFold(e.ref, ref)) {
      answer = &name;
      break;
    }
    if (byName) {
      auto slash = e.ref.rfind('/');
      std::string_view n = slash == std::string::npos ? std::string_view(e.ref) : std::string_view(e.ref).substr(slash + 1);
      if (base::EqualFold(n, ref)) candidates.push_back(&name);
    }
  }
  if (!answer && candidates.size() == 1) answer = candidates.front();
  if (!answer) return std::nullopt;  // ambiguous or unknown: the full walk words it

  const indexEntry& hit = now.entries.at(*answer);
  InstalledAgent a;
  a.Dir = base::JoinPath(*root, *answer);
  auto rec = readCounted(a.Dir);
  if (!rec || rec->AgentID != hit.id || rec->Ref != hit.ref) return std::nullopt;
  a.Manifest = std::move(*rec);
  a.Spec = loadAgentSpec(a.Dir);
  return a;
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
  auto names = folderNames(rootFd, *root);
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

}  // namespace qel
