// Helpers shared by the self-update files (and their tests): the version
// parser and the swap with replaceable file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/executable.h"
#include "qel/update/update.h"
#include "releases/releases.h"

namespace qel {

struct semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// MAJOR.MINOR.PATCH after trimming and one leading lower-case "v"; the
// patch part is cut at its first "-" or "+". Each part a non-negative
// decimal int64.
std::optional<semver> parseSemver(std::string_view text);

// The home's note of the folders where a staged copy may stand
// ("<home>/.update-staged"): a folder is only ever listed for leftovers
// after an update has noted it there, so a start of the program costs one
// failed open of the note and no listing. An update appends its folder
// (one line) before it stages a copy, and holds the note with a shared
// flock until that copy is gone (removed, or swapped in), a kill included.
// The next start reads the note, sweeps each folder it names of the staged
// copies that nobody holds, and removes the note when no update holds it
// any more: an update that took the note meanwhile keeps it, and one that
// took it just as it was removed notes its folder again in a new one.
inline constexpr std::string_view kStagingNoteName = ".update-staged";
// The most of the note that a start reads.
inline constexpr size_t kMaxStagingNoteBytes = 65536;

class stagingNote {
 public:
  // Notes `dir` in the note of the home folder `home` (made 0700 when
  // missing) and holds the note. Errors: PathErrors of "mkdir", "open",
  // "flock" and "write" of the note's path.
  static base::Result<stagingNote> Take(const std::string& home, const std::string& dir);
  stagingNote(stagingNote&& other) noexcept;
  stagingNote& operator=(stagingNote&& other) noexcept;
  stagingNote(const stagingNote&) = delete;
  ~stagingNote();

 private:
  explicit stagingNote(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a start does with the note of `home`: nothing but one failed open
// when there is none; otherwise the sweep of every folder it names (as
// base::RemoveUnheld of StagedUpdatePrefix), then the note's removal once
// no update holds it. Best effort: every failure is ignored.
void sweepNotedFolders(const std::string& home);

// ApplyUpdate with the file operations of the swap replaceable, so that
// its failures can be exercised.
base::Status applyUpdate(const base::Context& ctx, std::string_view downloadBase, const std::string& exePath,
                         const releases::Release& rel, const platform::SwapSteps& steps,
                         const UpdateProgress& progress = {});

}  // namespace qel
