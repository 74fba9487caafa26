// The files of a Studio project that the editor reads, writes and deletes,
// and the validation of a project.

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_internal.h"

namespace qel {

using base::Fail;
using base::Wrap;

namespace {

constexpr std::string_view kSpecFile = "agent.yaml";
constexpr std::string_view kRequirementsFile = "requirements.txt";
// How old a save's temporary file must be before a later save takes it
// for a leftover.
constexpr std::chrono::seconds kSaveLeftoverAge{60};

const RE2& editableNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$");
  return re;
}

}  // namespace

bool EditableFile(std::string_view name) {
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), editableNamePattern())) return false;
  return name == kSpecFile || name == kRequirementsFile || (name.size() > 3 && base::HasSuffix(name, ".py"));
}

base::Result<std::vector<std::string>> StudioFiles(const std::string& dir) {
  auto entries = readStudioDir(dir);
  if (!entries) return Fail(Wrap(entries.error(), "qel: read {}", dir));
  bool spec = false, requirements = false;
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (S_ISDIR(e.mode) || !EditableFile(e.name)) continue;
    if (e.name == kSpecFile) {
      spec = true;
    } else if (e.name == kRequirementsFile) {
      requirements = true;
    } else {
      out.push_back(e.name);
    }
  }
  std::sort(out.begin(), out.end());
  if (spec) out.insert(out.begin(), std::string(kSpecFile));
  if (requirements) out.emplace_back(kRequirementsFile);
  return out;
}

base::Result<std::string> ReadStudioFile(const std::string& dir, std::string_view name) {
  if (!EditableFile(name)) return Fail(base::Errorf("qel: {} is not a file Studio edits", base::Quote(name)));
  // Only a regular file of the project itself, and never more than Studio
  // could write back: a link, a pipe or a device is refused before it is
  // read.
  auto text = base::ReadFileLimit(base::JoinPath(dir, name), StudioMaxFileBytes, base::FileKind::kRegularNoLink);
  if (!text) return Fail(Wrap(text.error(), "qel: read {}", name));
  return text;
}

base::Status WriteStudioFile(const std::string& dir, std::string_view name, std::string_view text) {
  if (!EditableFile(name))
    return Fail(base::Errorf(
        "qel: {} is not a file Studio edits: use agent.yaml, requirements.txt or a flat .py module with a plain name",
        base::Quote(name)));
  if (static_cast<int64_t>(text.size()) > StudioMaxFileBytes)
    return Fail(base::Errorf("qel: {} is {} KiB; a module can be at most {} KiB", name, text.size() / 1024,
                             StudioMaxFileBytes / 1024));
  const std::string path = base::JoinPath(dir, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Fail(base::Errorf("qel: {} is a symbolic link; Studio will not write through it", name));
    if (!S_ISREG(st.st_mode)) return Fail(base::Errorf("qel: {} is not a regular file", name));
    // A file past the limit is one the editor could not open, so a save
    // over it never comes from its own text: it is left as it is.
    if (st.st_size > StudioMaxFileBytes)
      return Fail(
          base::Errorf("qel: {} is {} KiB, more than Studio opens, and was left as it is; a module can be at most "
                       "{} KiB",
                       name, st.st_size / 1024, StudioMaxFileBytes / 1024));
  } else if (errno == ENOENT) {
    auto files = StudioFiles(dir);
    if (!files) return Fail(files.error());
    if (static_cast<int>(files->size()) >= StudioMaxFiles)
      return Fail(base::Errorf("qel: an agent can have at most {} files", StudioMaxFiles));
  } else {
    auto e = base::PathError("lstat", path, errno);
    return Fail(Wrap(e, "qel: stat {}", name));
  }
  // A temporary file of this file's that is a minute old is what a save
  // killed before its rename left: a save under way writes and renames
  // its few KiB well within that.
  base::RemoveAtomicLeftovers(path, kSaveLeftoverAge);
  // The new text takes the old file's place by a rename: a link that
  // appears meanwhile is replaced, never written through.
  return base::WriteFileAtomic(path, text, 0644);
}

base::Status DeleteStudioFile(const std::string& dir, std::string_view name) {
  if (name == kSpecFile)
    return Fail(base::Errorf("qel: agent.yaml cannot be deleted; it is what makes this folder an agent"));
  if (!EditableFile(name)) return Fail(base::Errorf("qel: {} is not a file Studio edits", base::Quote(name)));
  const std::string path = base::JoinPath(dir, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    auto e = base::PathError("lstat", path, errno);
    return Fail(Wrap(e, "qel: {}", name));
  }
  if (!S_ISREG(st.st_mode)) return Fail(base::Errorf("qel: {} is not a regular file", name));
  if (::unlink(path.c_str()) != 0) return Fail(base::PathError("remove", path, errno));
  return {};
}

std::pair<agentspec::Package, std::string> ValidateStudioProject(const std::string& dir) {
  auto pkg = agentspec::LoadDir(dir);
  if (!pkg) return {agentspec::Package{}, pkg.error().message()};
  return {std::move(*pkg), std::string()};
}

}  // namespace qel
