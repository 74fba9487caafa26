// The library as one reading saw it, and the one rule that tells whether
// that reading still answers for the library (see snapshot.cc); its
// persisted form is the index "agents/.index/refs" (see ref_index.cc).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qel/library/library.h"

namespace qel {

// What a file or folder looked like, taken without following a link. A
// change to a folder's entries (a file renamed in, created or removed)
// moves its change time, as writing or touching a file does.
struct Stamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime = 0, ctime = 0;  // nanoseconds since the epoch
  bool operator==(const Stamp&) const = default;
  int64_t newest() const { return std::max(mtime, ctime); }
};

// The stamp of `rel` under the folder open as `dirFd`: a regular file (or,
// with `dir`, a folder) that is not itself a link; absent otherwise.
std::optional<Stamp> stampAt(int dirFd, const char* rel, bool dir);

// The library's two stamps: the agents folder's and its lock file's.
struct LibraryStamps {
  std::optional<Stamp> root, lock;
  bool operator==(const LibraryStamps&) const = default;
};

// An agent folder's stamps: the folder, its record and its resting
// manifest, the files a listing takes from it.
struct FolderStamps {
  std::optional<Stamp> folder, record, spec;
  bool operator==(const FolderStamps&) const = default;
  int64_t newest() const;
};

// One agent folder in a snapshot.
struct SnapshotFolder {
  std::string name;
  bool readable = false;  // its record was read and decoded
  // Its record is there but could not be read just now: what the folder
  // holds is not known, and the snapshot answers for nothing.
  bool unread = false;
  std::string id, ref;  // the record's, when readable
  // The agent's place in the snapshot's list; -1 in a snapshot without
  // agents (one loaded from the index) and for a folder without a
  // readable record.
  int agent = -1;
};

// The library at one moment: its two stamps, taken first, then every
// agent folder in ascending order of name. Never changes once made.
struct LibrarySnapshot {
  std::string root;
  int64_t takenAt = 0;      // before any stamp was taken
  uint64_t generation = 0;  // this process's lock releases before it was taken
  LibraryStamps stamps;
  std::vector<SnapshotFolder> folders;
  // Each folder's stamps, in the same order; none in one loaded from the
  // index without them, which answers by the rule but is no ground for
  // another snapshot.
  std::vector<FolderStamps> folderStamps;
  int64_t foldersNewest = 0;  // the newest time in the folders' stamps
  bool anyUnread = false;     // a folder is unread
  bool hasAgents = false;     // every readable folder's agent is in the list
  InstalledList list;         // the agents, when hasAgents, in folder order

  // Whether a stamp was older than the file system's clock tick when the
  // snapshot was taken, so that no later change can leave it as it was.
  bool settled(const std::optional<Stamp>& s) const;
  bool settledFolder(size_t i) const;
  bool hasFolderStamps() const { return folderStamps.size() == folders.size(); }
  // Every stamp settled and no change under way: the snapshot answers for
  // the library for as long as the library's two stamps stay as they are.
  bool whole() const;
  // The folder a trimmed, non-blank reference names by ResolveInstalled's
  // rule (first exact id or reference, else a unique name); none when the
  // reference is ambiguous or unknown.
  const SnapshotFolder* lookup(std::string_view ref) const;
};

// The agents folder's sub-folders that may be agents (not links, not
// names beginning with a dot), in ascending order of name.
base::Result<std::vector<std::string>> listAgentFolders(int rootFd, const std::string& root);

// What this process answers from. With `agents`, a snapshot holding every
// agent whole (for the list); without, one that may hold only ids and
// references (for a lookup), loaded from the index when this process has
// none and written back to it when taken again. `distrust` (a snapshot
// whose answer turned out stale) is never answered from again, and what it
// read is read again. A missing
// agents folder is an empty snapshot; another failure to read it is
// "qel: read agents dir: %w".
base::Result<std::shared_ptr<const LibrarySnapshot>> currentSnapshot(bool agents,
                                                                     const LibrarySnapshot* distrust = nullptr);

// The persisted form (ref_index.cc): the snapshot of the agents folder
// `root` as last written, without agents; absent when missing or not of
// the written form. When it answers for a library whose stamps are
// `quiet` (whole, with those stamps), the folders' own stamps are left
// unread. Writing is best effort and never moves the agents folder's
// stamp once the index folder exists.
std::optional<LibrarySnapshot> loadIndex(const std::string& root, const LibraryStamps* quiet = nullptr);
void saveIndex(const LibrarySnapshot& s);

// Counters for the tests: snapshots taken (the disk walked and its stamps
// compared), records read (by takes and by lookups for their answer), and
// samples of agent folders taken to catch changes made by hand.
uint64_t snapshotTakes();
uint64_t recordReads();
uint64_t folderSamples();
// Reads a record, counted (`unread` as readInstallRecord says).
base::Result<InstallManifest> readRecordCounted(const std::string& dir, bool* unread = nullptr);
// Forgets what this process holds, as a process just started (tests).
void forgetProcessSnapshot();

}  // namespace qel
