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
//   header   = "orvel-library-index 3" TAB taken-at TAB stamp TAB stamp LF
//                  ; the agents folder's stamp, then its lock file's
//   folder   = name TAB stamp TAB stamp TAB stamp [TAB id TAB ref] LF
//                  ; the stamps of the folder, its "install.json" and its
//                  ; "agent_manifest.json"; the record's "agent_id" and
//                  ; "ref" when it was read and decoded
//   stamp    = dev TAB ino TAB size TAB mtime TAB ctime
//            / "-" TAB "-" TAB "-" TAB "-" TAB "-"
//                  ; "-": missing, a link, or not a regular file (folder)
//   taken-at = integer   ; nanoseconds since the Unix epoch, read before
//                        ; any stamp was taken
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

#include <fmt/format.h>

#include <array>
#include <charconv>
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
constexpr size_t kStampFields = 5;
constexpr size_t kHeaderFields = 2 + 2 * kStampFields;
constexpr size_t kFolderFields = 1 + 3 * kStampFields;  // + id and ref when readable
constexpr size_t kMaxFields = kFolderFields + 2;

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

}  // namespace

std::optional<LibrarySnapshot> loadIndex(const std::string& root) {
  auto text = base::ReadFileLimit(indexPath(root), kIndexLimit, base::FileKind::kRegularNoLink);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  LibrarySnapshot s;
  s.root = root;
  fields f;
  if (splitTabs(rest.substr(0, nl), f) != kHeaderFields || f[0] != kIndexHeader || !number(f[1], s.takenAt) ||
      !parseStamp(f, 2, s.stamps.root) || !parseStamp(f, 2 + kStampFields, s.stamps.lock))
    return std::nullopt;
  rest.remove_prefix(nl + 1);
  bool anyReadable = false;  // else there are no agents to hold
  while (!rest.empty()) {
    nl = rest.find('\n');
    if (nl == std::string_view::npos || nl == 0) return std::nullopt;
    size_t n = splitTabs(rest.substr(0, nl), f);
    rest.remove_prefix(nl + 1);
    if (n != kFolderFields && n != kFolderFields + 2) return std::nullopt;
    SnapshotFolder folder;
    folder.name = std::string(f[0]);
    if (folder.name.empty() || folder.name.front() == '.' || folder.name.find('/') != std::string::npos ||
        (!s.folders.empty() && !(s.folders.back().name < folder.name)))
      return std::nullopt;
    if (!parseStamp(f, 1, folder.stamps.folder) || !parseStamp(f, 1 + kStampFields, folder.stamps.record) ||
        !parseStamp(f, 1 + 2 * kStampFields, folder.stamps.spec))
      return std::nullopt;
    if (n == kFolderFields + 2) {
      folder.readable = anyReadable = true;
      folder.id = std::string(f[kFolderFields]);
      folder.ref = std::string(f[kFolderFields + 1]);
    }
    s.folders.push_back(std::move(folder));
  }
  s.hasAgents = !anyReadable;
  return s;
}

void saveIndex(const LibrarySnapshot& s) {
  std::string out = fmt::format("{}\t{}", kIndexHeader, s.takenAt);
  appendStamp(out, s.stamps.root);
  appendStamp(out, s.stamps.lock);
  out += "\n";
  for (const auto& f : s.folders) {
    if (!storable(f.name) || !storable(f.id) || !storable(f.ref)) return;
    out += f.name;
    appendStamp(out, f.stamps.folder);
    appendStamp(out, f.stamps.record);
    appendStamp(out, f.stamps.spec);
    if (f.readable) out += "\t" + f.id + "\t" + f.ref;
    out += "\n";
  }
  std::string dir = base::JoinPath(s.root, kIndexDir);
  if (!base::MkdirAll(dir, 0700)) return;
  (void)writeFileAtomic(indexPath(s.root), out, 0600);
}

}  // namespace qel
