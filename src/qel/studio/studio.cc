// Studio projects: where they live, creating, opening, listing, finding by
// slug and forgetting them.

#include "qel/studio/studio.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/home/config.h"
#include "qel/studio/studio_internal.h"

namespace qel {

using base::Fail;
using base::Wrap;

const base::Error ErrStudioNameTaken = base::Error::New("qel: an agent with that name already exists in Studio");
const base::Error ErrNoSuchStudioProject = base::Error::New("qel: no such Studio agent");

namespace {

// One letter and up to 63 more characters, so a name has at most 64. A match holds no slash and no
// leading dot, which makes it a single path segment and keeps it apart from the dot names the
// listing skips.
const RE2& projectNamePattern() {
  static const RE2 re("^[a-z][a-z0-9-]{0,63}$");
  return re;
}

// The plus turns a whole run of other characters into one dash. Capitals count as other
// characters, so the caller lowers the text first.
const RE2& slugCleanPattern() {
  static const RE2 re("[^a-z0-9-]+");
  return re;
}

// With the dash and six hex digits that externalSlug appends, a slug is at most 57 bytes long.
constexpr size_t kMaxSlugStemBytes = 50;

std::string trimDashes(std::string_view s) { return base::TrimRightChars(base::TrimLeftChars(s, "-"), "-"); }

// Reads agent.yaml the way the loader does: a link is followed, but only
// to a regular file, so a pipe or a device cannot block the listing.
base::Result<std::string> readSpecFile(const std::string& dir) {
  std::string path = base::JoinPath(dir, agentspec::SpecFileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(base::Errorf("{} is not a regular file", path));
  // The kind is given again here because the path may lead to something else by the time it is
  // opened.
  return base::ReadFileLimit(path, agentspec::MaxSpecBytes, base::FileKind::kRegular);
}

// The studio root as an absolute, cleaned path, for comparing with the
// parent of an opened folder.
std::string comparableRoot(const std::string& root) {
  auto abs = base::AbsPath(root);
  return abs ? *abs : base::CleanPath(root);
}

}  // namespace

base::Result<std::string> StudioRoot() {
  auto home = Home();
  if (!home) return Fail(home.error());
  return base::JoinPath(*home, "studio");
}

// Builds a readable stem from the folder's name and adds the first six hex digits of a hash of the
// whole lower-cased path, so that equal folder names in different places get different slugs.
// "/work/My Agent" gives "my-agent-" and its six digits. The slug depends on nothing but the path,
// so it is computed anew at each listing and stored nowhere.
std::string externalSlug(std::string_view path) {
  std::string cleaned = base::CleanPath(path);
  std::string slug = base::ToLower(base::BaseName(cleaned));
  RE2::GlobalReplace(&slug, slugCleanPattern(), "-");
  slug = trimDashes(slug);
  // The stem must start with a letter: "2024 Report" has become "2024-report" and turns into
  // "agent-2024-report". A name of symbols alone is empty by now and ends up as "agent".
  if (slug.empty() || slug[0] < 'a' || slug[0] > 'z') slug = trimDashes("agent-" + slug);
  // The cut can fall just after a dash, which would double the one before the hash.
  if (slug.size() > kMaxSlugStemBytes) slug = trimDashes(std::string_view(slug).substr(0, kMaxSlugStemBytes));
  return slug + "-" + base::Sha256Hex(base::ToLower(cleaned)).substr(0, 6);
}

// Never fails: a folder whose agent.yaml cannot be read or parsed comes back with Problem set and
// the three spec fields empty, so it still shows up in the listing.
StudioProject describeProject(std::string_view slug, const std::string& dir, bool external) {
  StudioProject p;
  p.Slug = std::string(slug);
  p.Dir = dir;
  p.External = external;
  auto raw = readSpecFile(dir);
  if (!raw) {
    p.Problem = "cannot read agent.yaml";
    return p;
  }
  auto spec = agentspec::Parse(*raw);
  if (!spec) {
    p.Problem = spec.error().message();
    return p;
  }
  p.Name = spec->Name;
  p.Version = spec->Version;
  p.Description = spec->Description;
  return p;
}

// The caller must hold the studio index lock; without it this could delete the scaffold another
// create is still filling. Errors are passed over, as a leftover is hidden from the listing
// anyway.
void removeScaffoldLeftovers(const std::string& root) {
  auto entries = readStudioDir(root);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (S_ISDIR(e.mode) && e.name.starts_with(kScaffoldPrefix)) (void)base::RemoveAll(base::JoinPath(root, e.name));
  }
}

base::Result<StudioProject> CreateStudioProject(std::string_view name_in, std::string_view description) {
  std::string name = base::TrimSpace(name_in);
  if (!RE2::FullMatch(name, projectNamePattern()))
    return Fail(base::Errorf(
        "qel: an agent name is lowercase letters, digits and dashes, starting with a letter (like pdf-summarizer)"));
  auto root = StudioRoot();
  if (!root) return Fail(root.error());
  const std::string dir = base::JoinPath(*root, name);
  if (base::PathExists(dir)) return Fail(ErrStudioNameTaken);
  // An opened folder elsewhere, or a folder in the root whose agent.yaml was edited, can carry
  // this name under a different path, which the check above cannot see.
  if (auto all = ListStudioProjects(); all) {
    for (const auto& p : *all)
      if (p.Name == name) return Fail(ErrStudioNameTaken);
  }

  // The scaffold is written and checked in a hidden folder beside the
  // project and renamed into place whole, so that a create killed
  // part-way leaves nothing under the project's name. Creates hold the
  // opened-folders lock, so what a killed one left is cleared here.
  auto createFailed = [&](const base::Error& e) { return Fail(Wrap(e, "qel: create {}", dir)); };
  auto lock = studioIndexLock::Acquire(*root);
  if (!lock) return Fail(lock.error());
  removeScaffoldLeftovers(*root);
  // Asked again under the lock, since another create may have finished this name while this one
  // waited.
  if (base::PathExists(dir)) return Fail(ErrStudioNameTaken);
  auto made = base::MakeTempDir(*root, std::string(kScaffoldPrefix) + name + "-");
  if (!made) return createFailed(made.error());
  const std::string scaffold = *made;
  // The rename keeps the folder's mode, so it has to be right before the move; chmod, unlike
  // mkdir, is not narrowed by the umask.
  if (::chmod(scaffold.c_str(), 0755) != 0) {
    auto e = base::PathError("chmod", dir, errno);
    (void)base::RemoveAll(scaffold);
    return createFailed(e);
  }

  auto files = agentspec::Scaffold(name, "3.12", "", base::TrimSpace(description));
  for (const auto& [file, text] : files) {
    if (auto s = base::WriteFile(base::JoinPath(scaffold, file), text, 0644); !s) {
      (void)base::RemoveAll(scaffold);
      return Fail(Wrap(s.error(), "qel: write {}", file));
    }
  }
  if (auto pkg = agentspec::LoadDir(scaffold); !pkg) {
    (void)base::RemoveAll(scaffold);
    return Fail(Wrap(pkg.error(), "qel: the new agent did not validate (this is a bug)"));
  }
  // A folder that appeared meanwhile with something in it stops the
  // rename (an empty one is replaced).
  if (::rename(scaffold.c_str(), dir.c_str()) != 0) {
    // Saved first because the cleanup below makes system calls of its own that can change errno.
    int err = errno;
    (void)base::RemoveAll(scaffold);
    if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR) return Fail(ErrStudioNameTaken);
    return createFailed(base::PathError("rename", scaffold, err));
  }
  // Read back from the final path, so that Dir names the project folder and not the scaffold.
  return describeProject(name, dir, false);
}

base::Result<StudioProject> OpenStudioFolder(std::string_view path_in) {
  std::string trimmed = base::TrimSpace(path_in);
  if (trimmed.empty()) return Fail(base::Errorf("qel: give the full path of the agent folder"));
  auto abs = base::AbsPath(trimmed);
  if (!abs) return Fail(Wrap(abs.error(), "qel: resolve {}", trimmed));
  // Cleaned before it is compared and stored, so that "/work/x/../bot" and "/work/bot" make one
  // entry.
  const std::string dir = base::CleanPath(*abs);
  if (!agentspec::IsAgentFolder(dir))
    return Fail(base::Errorf("qel: {} is not an agent folder (it has no agent.yaml)", dir));
  auto root = StudioRoot();
  if (!root) return Fail(root.error());
  // Only a direct child of the root is one of Studio's own projects, and its slug is the plain
  // folder name, just as the listing gives it.
  if (base::DirName(dir) == comparableRoot(*root)) return describeProject(base::BaseName(dir), dir, false);

  {
    // The lock covers both the read and the write of the list; otherwise two opens at the same
    // moment could each write back a list without the other's folder.
    auto lock = studioIndexLock::Acquire(*root);
    if (!lock) return Fail(lock.error());
    auto paths = readStudioIndex(*root);
    if (!paths) return Fail(paths.error());
    if (std::find(paths->begin(), paths->end(), dir) == paths->end()) {
      paths->push_back(dir);
      ORVEL_TRY(writeStudioIndex(*root, *paths));
    }
  }
  return describeProject(externalSlug(dir), dir, true);
}

base::Result<std::vector<StudioProject>> ListStudioProjects() {
  auto root = StudioRoot();
  if (!root) return Fail(root.error());
  std::vector<StudioProject> out;
  auto entries = readStudioDir(*root);
  if (!entries) {
    if (!entries.error().Is(base::ErrNotExist)) return Fail(Wrap(entries.error(), "qel: read {}", *root));
    entries = std::vector<studioDirEntry>{};
  }
  for (const auto& e : *entries) {
    if (!S_ISDIR(e.mode)) continue;         // a link to a folder does not count
    if (e.name.starts_with(".")) continue;  // a create's scaffold, not yet a project
    std::string dir = base::JoinPath(*root, e.name);
    if (agentspec::IsAgentFolder(dir)) out.push_back(describeProject(e.name, dir, false));
  }
  auto paths = readStudioIndex(*root);
  if (!paths) return Fail(paths.error());
  // A remembered folder that has lost its agent.yaml is left out but stays in the index, so it
  // returns once the file does.
  for (const auto& dir : *paths) {
    if (agentspec::IsAgentFolder(dir)) out.push_back(describeProject(externalSlug(dir), dir, true));
  }
  // Stable, so projects with equal slugs keep their order, the root's own before opened ones.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Slug < b.Slug; });
  return out;
}

// Lists everything on each call, because an opened folder's slug can only be matched by computing
// it from its path. The first match wins.
base::Result<StudioProject> ResolveStudioProject(std::string_view slug) {
  auto all = ListStudioProjects();
  if (!all) return Fail(all.error());
  for (auto& p : *all)
    if (p.Slug == slug) return std::move(p);
  return Fail(ErrNoSuchStudioProject);
}

base::Status ForgetStudioFolder(std::string_view slug) {
  auto project = ResolveStudioProject(slug);
  if (!project) return Fail(project.error());
  if (!project->External)
    return Fail(base::Errorf("qel: Studio created this agent; delete its folder yourself if you want it gone"));
  auto root = StudioRoot();
  if (!root) return Fail(root.error());
  auto lock = studioIndexLock::Acquire(*root);
  if (!lock) return Fail(lock.error());
  // Read afresh under the lock, so a folder opened since the slug was resolved is not lost in the
  // write below.
  auto paths = readStudioIndex(*root);
  if (!paths) return Fail(paths.error());
  std::erase(*paths, project->Dir);
  return writeStudioIndex(*root, *paths);
}

}  // namespace qel
