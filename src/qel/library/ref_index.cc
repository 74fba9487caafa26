// The reference index "agents/.index/refs": the library's snapshot
// (snapshot.cc) as a lookup last took it, without the agents themselves,
// so that a process just started resolves a reference by reading this
// file and the answer's record rather than every record. It is trusted by
// the snapshot's rule, as the snapshot it holds, and the answer's record
// is read whatever it says.
//
// Grammar: fields are separated by one TAB and every line ends with LF.
//
//   index    = header *folder
//   header   = "orvel-library-index 3" TAB taken-at TAB newest TAB stamp
//              TAB stamp LF
//                  ; newest: the newest time in any folder's stamps; then
//                  ; the agents folder's stamp and its lock file's
//   folder   = name TAB state TAB id TAB ref TAB stamp TAB stamp TAB stamp LF
//                  ; state "r": the record was read and decoded, and id
//                  ; and ref are its "agent_id" and "ref"; "-": it was
//                  ; not (missing, a link, too large or no record), id
//                  ; and ref empty (a snapshot with a record that could
//                  ; not be read just now is not written);
//                  ; then the stamps of the folder, its "install.json" and
//                  ; its "agent_manifest.json" (a lookup in a quiet
//                  ; library reads only the first four fields)
//   stamp    = dev TAB ino TAB size TAB mtime TAB ctime
//            / "-" TAB "-" TAB "-" TAB "-" TAB "-"
//                  ; "-": missing, a link, or not a regular file (folder)
//   taken-at = integer   ; nanoseconds since the Unix epoch, read before
//                        ; any stamp was taken
//   newest   = integer   ; nanoseconds since the Unix epoch (0: none)
//   mtime    = integer   ; nanoseconds since the Unix epoch
//   ctime    = integer   ; nanoseconds since the Unix epoch
//   dev, ino, size = unsigned integer, in decimal
//   name     = an agent folder's name: 1*( any byte but TAB, CR, LF
//              and "/" ), not beginning with "."; strictly ascending in
//              byte order from line to line
//   id, ref  = *( any byte but TAB, CR and LF )
//
// A file of any other form (another version, a line cut short) is no
// index: the lookup takes the snapshot from the disk and writes the file
// again. A library holding a name, id or reference that cannot be written
// so has no index. The file is written atomically (best effort: a library
// that cannot be written to is only slower), in a folder of its own so
// that writing it never moves the agents folder's stamp once that folder
// exists; the library lock's holder removes what an interrupted write left.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "qel/library/library_internal.h"
#include "qel/library/snapshot_internal.h"

namespace qel {

namespace {

constexpr const char* kIndexDir = ".index";
constexpr const char* kIndexFile = "refs";
constexpr std::string_view kIndexHeader = "orvel-library-index 3";
constexpr int64_t kIndexLimit = 16 << 20;
constexpr size_t kReserveLimit = 4096;  // folders made room for at once
constexpr size_t kStampFields = 5;
constexpr size_t kHeaderFields = 3 + 2 * kStampFields;
constexpr size_t kFolderHead = 4;  // name, state, id, ref
constexpr size_t kFolderFields = kFolderHead + 3 * kStampFields;
constexpr size_t kMaxFields = kFolderFields;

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

// The five fields of a stamp from `at`; false when they are neither a
// stamp nor "-".
bool parseStamp(const fields& f, size_t at, std::optional<Stamp>& out) {
  if (f[at] == "-") {
    for (size_t i = at; i < at + kStampFields; i++) {
      if (f[i] != "-") return false;
    }
    out.reset();
    return true;
  }
  Stamp st;
  if (!number(f[at], st.dev) || !number(f[at + 1], st.ino) || !number(f[at + 2], st.size) ||
      !number(f[at + 3], st.mtime) || !number(f[at + 4], st.ctime))
    return false;
  out = st;
  return true;
}

void appendStamp(std::string& out, const std::optional<Stamp>& s) {
  if (!s) {
    out += "\t-\t-\t-\t-\t-";
    return;
  }
  fmt::format_to(std::back_inserter(out), "\t{}\t{}\t{}\t{}\t{}", s->dev, s->ino, s->size, s->mtime, s->ctime);
}

bool storable(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

std::string indexPath(const std::string& root) { return base::JoinPath(base::JoinPath(root, kIndexDir), kIndexFile); }

// The index file's bytes, read in one piece of the size its stamp gives (a
// lookup in a large library reads a few hundred KiB at every start, and a
// buffer grown as it goes would touch twice that); a regular file, not a
// link, at most kIndexLimit bytes. Another process replaces the file by a
// rename, never writes it in place, so one read sees one whole version.
std::optional<std::string> readIndexFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kIndexLimit) return std::nullopt;
  // One byte more than the size, to tell a file that grew meanwhile.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(st.st_size)) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

std::optional<LibrarySnapshot> loadIndex(const std::string& root, const LibraryStamps* quiet) {
  auto text = readIndexFile(indexPath(root));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  LibrarySnapshot s;
  s.root = root;
  fields f;
  if (splitTabs(rest.substr(0, nl), f) != kHeaderFields || f[0] != kIndexHeader || !number(f[1], s.takenAt) ||
      !number(f[2], s.foldersNewest) || !parseStamp(f, 3, s.stamps.root) ||
      !parseStamp(f, 3 + kStampFields, s.stamps.lock))
    return std::nullopt;
  // A lookup in a quiet library needs only the names, ids and references.
  bool withStamps = !(quiet && s.stamps == *quiet && s.whole());
  rest.remove_prefix(nl + 1);
  // Room for the lines there are, up to a bound: a file of empty lines
  // is refused at its first, before it can cost memory.
  size_t lines = std::min(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')), kReserveLimit);
  s.folders.reserve(lines);
  if (withStamps) s.folderStamps.reserve(lines);
  bool anyReadable = false;  // else there are no agents to hold
  while (!rest.empty()) {
    nl = rest.find('\n');
    if (nl == std::string_view::npos || nl == 0) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    std::string_view head[kFolderHead];
    for (size_t i = 0; i < kFolderHead; i++) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return std::nullopt;
      head[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    SnapshotFolder folder;
    folder.name = std::string(head[0]);
    if (folder.name.empty() || folder.name.front() == '.' || folder.name.find('/') != std::string::npos ||
        (!s.folders.empty() && !(s.folders.back().name < folder.name)))
      return std::nullopt;
    if (head[1] == "r") {
      folder.readable = anyReadable = true;
      folder.id = std::string(head[2]);
      folder.ref = std::string(head[3]);
    } else if (head[1] != "-" || !head[2].empty() || !head[3].empty()) {
      return std::nullopt;
    }
    if (withStamps) {
      FolderStamps st;
      if (splitTabs(line, f) != 3 * kStampFields || !parseStamp(f, 0, st.folder) ||
          !parseStamp(f, kStampFields, st.record) || !parseStamp(f, 2 * kStampFields, st.spec) ||
          st.newest() > s.foldersNewest)
        return std::nullopt;
      s.folderStamps.push_back(st);
    }
    s.folders.push_back(std::move(folder));
  }
  s.hasAgents = !anyReadable;
  return s;
}

void saveIndex(const LibrarySnapshot& s) {
  std::string out = fmt::format("{}\t{}\t{}", kIndexHeader, s.takenAt, s.foldersNewest);
  appendStamp(out, s.stamps.root);
  appendStamp(out, s.stamps.lock);
  out += "\n";
  if (!s.hasFolderStamps()) return;
  for (size_t i = 0; i < s.folders.size(); i++) {
    const SnapshotFolder& f = s.folders[i];
    if (!storable(f.name) || !storable(f.id) || !storable(f.ref)) return;
    out += f.name;
    out += f.readable ? "\tr\t" + f.id + "\t" + f.ref : std::string("\t-\t\t");
    appendStamp(out, s.folderStamps[i].folder);
    appendStamp(out, s.folderStamps[i].record);
    appendStamp(out, s.folderStamps[i].spec);
    out += "\n";
  }
  std::string dir = base::JoinPath(s.root, kIndexDir);
  if (!base::MkdirAll(dir, 0700)) return;
  (void)writeFileAtomic(indexPath(s.root), out, 0600);
  // The index is written without the library's lock, so the lock holder's
  // sweep may be long in coming: an index write killed before its rename
  // leaves its temporary file, taken away here once it is surely dead.
  base::RemoveAtomicLeftovers(indexPath(s.root), std::chrono::seconds(60));
}

}  // namespace qel
