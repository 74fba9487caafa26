// The files of an installed agent's folder, how a release moves in, and
// what the library lock's holder clears away.
//
// A folder at rest holds "install.json", "bundle.tar.gz" and, when the
// store declares one, "agent_manifest.json" (with the runner's "venv" and
// its lock file). An install never writes the bundle or the manifest in
// place: it stages the new release beside them under names that carry the
// bundle's digest ("agent_manifest-<sha256>.json", holding "{}" when the
// release declares no manifest, then "bundle-<sha256>.tar.gz"), writes the
// record naming that digest, which is the one commit point, and then moves
// the staged files over the resting names, the manifest first and the
// bundle last. Readers take the record's digest and open the staged name
// first and the resting name after it, so before, during and after the
// move they see the release the record names, whole; a process killed at
// any step leaves the old release or the new one, and the next holder of
// the library lock finishes the move or throws the staged files away.
//
// Removal renames the agent's folder out of the library in one step, to
// "agents/.removed-<id>-<random>", and deletes it from there; listings
// skip every name that begins with a dot, and the next holder of the lock
// deletes what a killed removal left.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

const base::Error ErrBundleMismatch = base::Error::New("qel: the installed bundle does not match its install record");

namespace {

constexpr const char* kRestingBundle = "bundle.tar.gz";
constexpr const char* kRestingSpec = "agent_manifest.json";
constexpr std::string_view kBundlePrefix = "bundle-";
constexpr std::string_view kBundleSuffix = ".tar.gz";
constexpr std::string_view kSpecPrefix = "agent_manifest-";
constexpr std::string_view kSpecSuffix = ".json";
constexpr std::string_view kRemovedPrefix = ".removed-";
// The staged manifest of a release that declares none.
constexpr std::string_view kNoSpec = "{}\n";
constexpr int64_t kSpecLimit = 1 << 20;

}  // namespace

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// A staged file's digest, when `name` is `prefix` + digest + `suffix`.
std::string_view stagedDigest(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return {};
  std::string_view d = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return isDigest(d) ? d : std::string_view();
}

std::string stagedName(std::string_view prefix, std::string_view sha, std::string_view suffix) {
  return std::string(prefix) + std::string(sha) + std::string(suffix);
}

bool isRegular(int dfd, const char* name) {
  struct stat st {};
  return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder, or none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

// The temporary file of an interrupted atomic write: ".<name>.tmp-<random>".
bool isAtomicLeftover(std::string_view name) {
  return name.size() > 1 && name.front() == '.' && name.find(".tmp-", 1) != std::string_view::npos;
}

base::Status renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::PathError("rename", from, errno));
  return {};
}

void removeIfThere(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

std::string stagedBundlePath(const std::string& dir, std::string_view sha) {
  return base::JoinPath(dir, stagedName(kBundlePrefix, sha, kBundleSuffix));
}

std::string stagedSpecPath(const std::string& dir, std::string_view sha) {
  return base::JoinPath(dir, stagedName(kSpecPrefix, sha, kSpecSuffix));
}

base::Result<bool> stageAgentSpec(const std::string& path, const Agent& agent) {
  auto combined = combineSpec(agent.InputsSchema, agent.OutputsSchema);
  // Whatever cannot be staged stages "no manifest": one from an earlier
  // version would describe a bundle that is no longer there.
  bool declares = combined && manifest::Decode(*combined);
  std::string text = declares ? *combined + "\n" : std::string(kNoSpec);
  if (auto s = writeFileAtomic(path, text, 0600); !s) return base::Fail(s.error());
  return declares;
}

std::optional<manifest::Manifest> loadAgentSpec(const std::string& dir, std::string_view sha) {
  base::Result<std::string> text = base::Fail(base::ErrNotExist);
  if (isDigest(sha)) text = base::ReadFileLimit(stagedSpecPath(dir, sha), kSpecLimit, base::FileKind::kRegularNoLink);
  if (!text && text.error().Is(base::ErrNotExist))
    text = base::ReadFileLimit(base::JoinPath(dir, kRestingSpec), kSpecLimit, base::FileKind::kRegularNoLink);
  if (!text) return std::nullopt;
  auto m = manifest::Decode(*text);
  if (!m) return std::nullopt;
  bool declares = !m->Inputs.Properties.empty() || !m->Outputs.Properties.empty() ||
                  !m->Inputs.Media.Modality.empty() || !m->Outputs.Media.Modality.empty();
  if (!declares) return std::nullopt;
  return std::move(*m);
}

base::Result<std::string> ReadInstalledBundle(const InstalledAgent& agent) {
  const std::string& sha = agent.Manifest.BundleSHA256;
  // No bundle larger than a download may be is read (nor a FIFO or device
  // in its place).
  base::Result<std::string> data = base::Fail(base::ErrNotExist);
  if (isDigest(sha))
    data = base::ReadFileLimit(stagedBundlePath(agent.Dir, sha), MaxBundleBytes, base::FileKind::kRegular);
  if (!data && data.error().Is(base::ErrNotExist))
    data = base::ReadFileLimit(base::JoinPath(agent.Dir, kRestingBundle), MaxBundleBytes, base::FileKind::kRegular);
  if (!data) return base::Fail(base::Wrap(data.error(), "qel: read installed bundle"));
  if (!base::EqualFold(crypto::Sha256Hex(*data), sha)) {
    const std::string& ref = agent.Manifest.Ref;
    return base::Fail(base::Wrapf(
        ErrBundleMismatch,
        "qel: the installed bundle of {} is not the one its install record names; reinstall it with: orvel install {}",
        ref, ref));
  }
  return std::move(*data);
}

base::Status finishRelease(const std::string& dir, std::string_view sha) {
  if (!isDigest(sha)) return {};
  std::string spec = stagedSpecPath(dir, sha);
  auto text = base::ReadFileLimit(spec, kSpecLimit, base::FileKind::kRegular);
  if (text && *text == kNoSpec) {
    // The staged "none" stands until the resting manifest is gone.
    if (::unlink(base::JoinPath(dir, kRestingSpec).c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::PathError("remove", base::JoinPath(dir, kRestingSpec), errno));
    removeIfThere(spec);
  } else if (text) {
    ORVEL_TRY(renameOver(spec, base::JoinPath(dir, kRestingSpec)));
  }
  std::string bundle = stagedBundlePath(dir, sha);
  if (base::IsRegularFile(bundle)) ORVEL_TRY(renameOver(bundle, base::JoinPath(dir, kRestingBundle)));
  return {};
}

void discardStaged(const std::string& dir, std::string_view sha) {
  removeIfThere(stagedSpecPath(dir, sha));
  removeIfThere(stagedBundlePath(dir, sha));
}

namespace {

// Whether a folder's names hold a staged release or a temporary file.
bool unsettled(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return isAtomicLeftover(n) || !stagedDigest(n, kBundlePrefix, kBundleSuffix).empty() ||
           !stagedDigest(n, kSpecPrefix, kSpecSuffix).empty();
  });
}

// Finishes release `*sha`, the one the folder's record names, and removes
// the staged files of any other and the temporary files of interrupted
// atomic writes, over the folder's names as just listed. With no `sha` (a
// folder whose record cannot be read) staged files are kept: they are not
// this code's to judge.
void settle(const std::string& dir, const std::vector<std::string>& names, const std::string* sha) {
  if (sha) (void)finishRelease(dir, *sha);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::unique_ptr<int, void (*)(int*)> closer(&dfd, [](int* fd) { ::close(*fd); });
  for (const auto& name : names) {
    bool leftover = isAtomicLeftover(name);
    // Staged files of a release whose record was never written.
    if (!leftover && sha) {
      std::string_view d = stagedDigest(name, kBundlePrefix, kBundleSuffix);
      if (d.empty()) d = stagedDigest(name, kSpecPrefix, kSpecSuffix);
      leftover = !d.empty() && d != *sha;
    }
    if (leftover && isRegular(dfd, name.c_str())) (void)::unlinkat(dfd, name.c_str(), 0);
  }
}

// A folder at rest (nearly every one) costs a listing, its record unread.
void tidyListed(const std::string& dir, const std::vector<std::string>& names) {
  if (!unsettled(names)) return;
  auto record = readInstallRecord(dir);
  settle(dir, names, record ? &record->BundleSHA256 : nullptr);
}

}  // namespace

void tidyAgentFolder(const std::string& dir, const std::string& sha) {
  auto names = namesIn(dir);
  if (unsettled(names)) settle(dir, names, &sha);
}

base::Result<std::string> moveAside(const std::string& root, const std::string& dir, std::string_view id) {
  std::string aside =
      base::JoinPath(root, std::string(kRemovedPrefix) + std::string(id) + "-" + base::HexEncode(base::RandomBytes(8)));
  if (::rename(dir.c_str(), aside.c_str()) != 0) return base::Fail(base::PathError("rename", dir, errno));
  return aside;
}

void sweepLibrary(const std::string& root) {
  for (const auto& name : namesIn(root)) {
    std::string path = base::JoinPath(root, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name.starts_with(kRemovedPrefix)) {
      (void)base::RemoveAll(path);
      continue;
    }
    if (name == ".index") {
      base::RemoveAtomicLeftovers(base::JoinPath(path, "refs"));
      continue;
    }
    if (name.front() == '.') continue;
    // No record: what an install or removal killed part-way left, listed
    // nowhere (with no lock held, nothing is being made here now). Only a
    // record known to be missing counts: a folder that cannot be listed
    // just now (no descriptor or memory left) lists no names, and is kept.
    struct stat record {};
    if (::lstat(base::JoinPath(path, "install.json").c_str(), &record) != 0) {
      if (errno == ENOENT) {
        if (auto aside = moveAside(root, path, name)) (void)base::RemoveAll(*aside);
      }
      continue;
    }
    tidyListed(path, namesIn(path));
  }
}

}  // namespace qel
