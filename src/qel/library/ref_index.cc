// The reference index: which agent folder holds which id and reference,
// kept in "agents/.index/refs" so that resolving one reference reads one
// install record rather than all of them.
//
// The index is a hint checked against the disk, never the answer itself:
// the answer's own record is read and must still say what the index said.
// The rest of the index is trusted while the library is quiet: the agents
// folder's stamp (an agent folder added or removed) and that of its lock
// file (touched by every release of the library lock, so by every install,
// upgrade, removal and shared-agent change of any orvel process) are those
// the index was made after, and both are older than the index by the file
// system's clock tick, so that no change within one tick hides behind
// them. Each lookup also takes the stamps of 16 records, from a place that
// moves with the clock, so that a record edited by hand, without the lock,
// is soon seen.
//
// Otherwise the lookup lists the agents folder and takes the stamp of
// every folder's install.json: an entry whose record has the stamp the
// index holds (and a stamp old enough) keeps its id and reference, any
// other folder's record is read, and the index is written again
// (atomically, best effort: a library that cannot be written to is only
// slower). The index sits in a folder of its own so that writing it does
// not move the agents folder's stamp.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

namespace {

constexpr const char* kIndexDir = ".index";
constexpr const char* kIndexFile = "refs";
constexpr std::string_view kIndexHeader = "orvel-library-index 2";
constexpr int64_t kIndexLimit = 16 << 20;
// How many records a quiet lookup looks at in turn.
constexpr size_t kSampled = 16;

std::atomic<uint64_t> recordReads{0};
std::atomic<uint64_t> fullChecks{0};

// A record read by a lookup, counted.
base::Result<InstallManifest> readCounted(const std::string& dir) {
  recordReads++;
  return readInstallRecord(dir);
}

struct fileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const fileStamp&) const = default;
  int64_t newest() const { return std::max(mtime, ctime); }
};

fileStamp stampOfStat(const struct stat& st) {
  return fileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), stampNanos(st.st_mtim), stampNanos(st.st_ctim)};
}

// The stamp of `rel` under the agents folder when it is a regular file
// (or, with `dir`, a folder); a link is followed, as the record reader
// follows one.
std::optional<fileStamp> stampAt(int rootFd, const std::string& rel, bool dir = false) {
  struct stat st {};
  if (::fstatat(rootFd, rel.c_str(), &st, 0) != 0) return std::nullopt;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOfStat(st);
}

std::optional<fileStamp> recordStampOf(int rootFd, const std::string& name) {
  return stampAt(rootFd, name + "/install.json");
}

// A stamp, or "-" for none, as five tab-separated fields.
std::string stampText(const std::optional<fileStamp>& s) {
  if (!s) return "-\t-\t-\t-\t-";
  return fmt::format("{}\t{}\t{}\t{}\t{}", s->dev, s->ino, s->size, s->mtime, s->ctime);
}

// One agent folder as the index knows it: its record's stamp (absent: the
// folder has no regular install.json) and, when the record was readable,
// its id and reference.
struct indexEntry {
  std::string name;
  std::optional<fileStamp> stamp;
  bool readable = false;
  std::string id, ref;
};

// The index as read: its header, and its lines, one per agent folder in
// ascending order of name, taken apart only as far as a lookup needs.
struct keptIndex {
  int64_t madeAt = 0;
  std::optional<fileStamp> root, lock;  // the agents folder and its lock file, before it was listed
  std::string text;
  std::vector<std::string_view> lines;
};

// What the walk over the library needs of one folder.
struct entryView {
  std::string_view name, id, ref;
  bool readable = false;
};

constexpr size_t kMaxFields = 12;
using fields = std::array<std::string_view, kMaxFields>;

// Splits a line at its tabs; the number of fields, or kMaxFields + 1 for
// more than there is room for.
size_t splitTabs(std::string_view line, fields& out) {
  size_t n = 0;
  for (;;) {
    if (n == kMaxFields) return kMaxFields + 1;
    size_t tab = line.find('\t');
    out[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) return n;
    line.remove_prefix(tab + 1);
  }
}

template <typename T>
bool number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Five fields of stampText; false when they are neither a stamp nor "-".
bool parseStamp(const fields& f, size_t at, std::optional<fileStamp>& out) {
  if (f[at] == "-") {
    for (size_t i = at; i < at + 5; i++) {
      if (f[i] != "-") return false;
    }
    out.reset();
    return true;
  }
  fileStamp st;
  if (!number(f[at], st.dev) || !number(f[at + 1], st.ino) || !number(f[at + 2], st.size) ||
      !number(f[at + 3], st.mtime) || !number(f[at + 4], st.ctime))
    return false;
  out = st;
  return true;
}

std::string indexPath(const std::string& root) { return base::JoinPath(base::JoinPath(root, kIndexDir), kIndexFile); }

// The index as written by writeIndex, its header read; absent when missing
// or not of that form.
std::optional<keptIndex> readIndex(const std::string& root) {
  auto text = base::ReadFileLimit(indexPath(root), kIndexLimit, base::FileKind::kRegular);
  if (!text) return std::nullopt;
  keptIndex idx;
  idx.text = std::move(*text);
  std::string_view rest = idx.text;
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  fields h;
  if (splitTabs(rest.substr(0, nl), h) != 12 || h[0] != kIndexHeader || !number(h[1], idx.madeAt) ||
      !parseStamp(h, 2, idx.root) || !parseStamp(h, 7, idx.lock))
    return std::nullopt;
  rest.remove_prefix(nl + 1);
  while (!rest.empty()) {
    nl = rest.find('\n');
    if (nl == std::string_view::npos || nl == 0) return std::nullopt;
    idx.lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return idx;
}

// One line of the index in full; absent when it is not of the written form.
std::optional<indexEntry> parseEntry(std::string_view line) {
  fields f;
  size_t n = splitTabs(line, f);
  if (n != 6 && n != 8) return std::nullopt;
  indexEntry e;
  e.name = std::string(f[0]);
  if (!parseStamp(f, 1, e.stamp)) return std::nullopt;
  if (n == 8) {
    e.readable = true;
    e.id = std::string(f[6]);
    e.ref = std::string(f[7]);
  }
  return e;
}

// Every line in full, in strictly ascending order of name.
std::optional<std::vector<indexEntry>> parseEntries(const keptIndex& idx) {
  std::vector<indexEntry> out;
  out.reserve(idx.lines.size());
  for (auto line : idx.lines) {
    auto e = parseEntry(line);
    if (!e || (!out.empty() && !(out.back().name < e->name))) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

// A line's name, id and reference, its stamp left unread.
std::optional<entryView> viewOf(std::string_view line) {
  fields f;
  size_t n = splitTabs(line, f);
  if (n != 6 && n != 8) return std::nullopt;
  if (n == 6) return entryView{f[0], {}, {}, false};
  return entryView{f[0], f[6], f[7], true};
}

bool storable(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

void writeIndex(const std::string& root, int64_t madeAt, const std::optional<fileStamp>& rootStamp,
                const std::optional<fileStamp>& lockStamp, const std::vector<indexEntry>& entries) {
  std::string out = fmt::format("{}\t{}\t{}\t{}\n", kIndexHeader, madeAt, stampText(rootStamp), stampText(lockStamp));
  for (const auto& e : entries) {
    if (!storable(e.name) || !storable(e.id) || !storable(e.ref)) return;
    out += e.name + "\t" + stampText(e.stamp);
    if (e.readable) out += "\t" + e.id + "\t" + e.ref;
    out += "\n";
  }
  std::string dir = base::JoinPath(root, kIndexDir);
  if (!base::MkdirAll(dir, 0700)) return;
  (void)writeFileAtomic(indexPath(root), out, 0600);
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
    if (name.empty() || name.front() == '.') continue;  // the library's own (lock, index, removals)
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::PathError("readdirent", root, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// The index's entries checked against every record on disk, records read
// where the index cannot vouch for them; `changed` tells whether writing
// the result would spare later lookups a read.
std::optional<std::vector<indexEntry>> checkedEntries(int rootFd, const std::string& root,
                                                      const std::optional<std::vector<indexEntry>>& kept,
                                                      int64_t keptMadeAt, int64_t startedAt, bool& changed) {
  auto names = folderNames(rootFd, root);
  if (!names) return std::nullopt;
  std::vector<indexEntry> out;
  out.reserve(names->size());
  size_t k = 0;  // the kept entries, merged by name
  for (auto& name : *names) {
    indexEntry e;
    e.stamp = recordStampOf(rootFd, name);
    const indexEntry* old = nullptr;
    if (kept) {
      while (k < kept->size() && (*kept)[k].name < name) k++;
      if (k < kept->size() && (*kept)[k].name == name) old = &(*kept)[k];
    }
    bool trusted = old && old->stamp == e.stamp && (!e.stamp || e.stamp->newest() + kStampTick < keptMadeAt);
    if (trusted) {
      e = *old;
    } else {
      if (e.stamp) {
        if (auto rec = readCounted(base::JoinPath(root, name))) {
          e.readable = true;
          e.id = std::move(rec->AgentID);
          e.ref = std::move(rec->Ref);
        }
      }
      // A record still too new to be trusted is read until an index made
      // later than it can vouch for it.
      if (!old || old->stamp != e.stamp || !e.stamp || e.stamp->newest() + kStampTick < startedAt) changed = true;
    }
    e.name = std::move(name);
    out.push_back(std::move(e));
  }
  if (!kept || kept->size() != out.size()) changed = true;
  return out;
}

}  // namespace

uint64_t indexedRecordReads() { return recordReads.load(); }
uint64_t indexChecks() { return fullChecks.load(); }

std::optional<InstalledAgent> resolveIndexed(std::string_view ref) {
  auto root = AgentsRoot();
  if (!root) return std::nullopt;
  int rootFd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closeRoot(&rootFd, [](int* fd) { ::close(*fd); });

  // The library's stamps come first: a change made after them moves them
  // past what a rewritten index records.
  int64_t startedAt = realNow();
  struct stat rootStat {};
  if (::fstat(rootFd, &rootStat) != 0) return std::nullopt;
  std::optional<fileStamp> rootStamp = stampOfStat(rootStat);
  std::optional<fileStamp> lockStamp = stampAt(rootFd, ".lock");
  auto kept = readIndex(*root);

  auto old = [&](const std::optional<fileStamp>& s) { return !s || s->newest() + kStampTick < kept->madeAt; };
  bool quiet = kept && kept->root == rootStamp && kept->lock == lockStamp && old(rootStamp) && old(lockStamp);
  if (quiet && !kept->lines.empty()) {
    // A few records, for edits made by hand without the lock.
    size_t n = kept->lines.size();
    size_t first = static_cast<size_t>(startedAt / 1000) % n;
    for (size_t i = 0; i < std::min(n, kSampled) && quiet; i++) {
      auto e = parseEntry(kept->lines[(first + i) % n]);
      if (!e || recordStampOf(rootFd, e->name) != e->stamp) quiet = false;
    }
  }

  std::vector<entryView> views;
  std::vector<indexEntry> checked;
  if (quiet) {
    views.reserve(kept->lines.size());
    for (auto line : kept->lines) {
      auto v = viewOf(line);
      if (!v) return std::nullopt;
      views.push_back(*v);
    }
  } else {
    fullChecks++;
    std::optional<std::vector<indexEntry>> keptEntries;
    if (kept) keptEntries = parseEntries(*kept);
    bool changed = false;
    auto got = checkedEntries(rootFd, *root, keptEntries, keptEntries ? kept->madeAt : 0, startedAt, changed);
    if (!got) return std::nullopt;
    checked = std::move(*got);
    // The library's own stamps, once old enough, let the next lookups
    // skip the check.
    auto settled = [&](const std::optional<fileStamp>& s) { return !s || s->newest() + kStampTick < startedAt; };
    // (An index whose stamps were too new when it was made never vouches
    // for the library, though they have not moved since.)
    bool stale = !kept || kept->root != rootStamp || kept->lock != lockStamp || !old(rootStamp) || !old(lockStamp);
    if (changed || (stale && settled(rootStamp) && settled(lockStamp)))
      writeIndex(*root, startedAt, rootStamp, lockStamp, checked);
    views.reserve(checked.size());
    for (const auto& e : checked) views.push_back(entryView{e.name, e.id, e.ref, e.readable});
  }

  // The walk of ResolveInstalled, over the folders in order.
  bool byName = ref.find('/') == std::string_view::npos;
  const entryView* answer = nullptr;
  std::vector<const entryView*> candidates;
  for (const auto& e : views) {
    if (!e.readable) continue;
    if (e.id == ref || base::EqualFold(e.ref, ref)) {
      answer = &e;
      break;
    }
    if (byName) {
      auto slash = e.ref.rfind('/');
      std::string_view n = e.ref.substr(slash == std::string_view::npos ? 0 : slash + 1);
      if (base::EqualFold(n, ref)) candidates.push_back(&e);
    }
  }
  if (!answer && candidates.size() == 1) answer = candidates.front();
  if (!answer) return std::nullopt;  // ambiguous or unknown: the full walk words it

  InstalledAgent a;
  a.Dir = base::JoinPath(*root, std::string(answer->name));
  auto rec = readCounted(a.Dir);
  if (!rec || rec->AgentID != answer->id || rec->Ref != answer->ref) return std::nullopt;
  a.Manifest = std::move(*rec);
  a.Spec = loadAgentSpec(a.Dir, a.Manifest.BundleSHA256);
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
