// The run wrapper, kept in the home folder once per wrapper version and
// started from there by every run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qel {

// The folder of the home that holds the wrapper.
inline constexpr std::string_view kWrapperDir = "runner";
// The wrapper of each version is "wrapper-" + the first 16 hexadecimal
// digits of its SHA-256 + ".py" in kWrapperDir.
inline constexpr std::string_view kWrapperPrefix = "wrapper-";

// "wrapper-<16 hex digits>.py" of this build's wrapper.
std::string stagedWrapperName();

// This build's wrapper in "<home>/runner", held for one run. The folder is
// held to the home's rule (qel/home/trust.h): one that another account
// owns or may write is refused with the command that mends it. A copy is
// used only when it is a regular file of this account's (never a link), of
// mode 0600, with one name, in a folder of this account's that nobody else
// may write, holding exactly the wrapper's bytes: all of it is checked on
// the open file at every Hold, before the run starts it. Anything else is
// replaced: a new copy is written beside it under the writers' lock (a
// folder in its place, or a link or a file in the folder's, is moved aside
// first) and renamed over it, so a run never meets a half-written one. Once a
// copy is written, the wrappers of other versions that no run holds are
// removed. The copy stays held (a shared flock) while the object lives, so
// that a build with another wrapper does not remove it under a run.
class StagedWrapper {
 public:
  // Errors: the refusal of trust.h; PathErrors of the folder, the lock,
  // the write or the check.
  static base::Result<StagedWrapper> Hold(const std::string& home);
  StagedWrapper(StagedWrapper&& other) noexcept;
  StagedWrapper& operator=(StagedWrapper&&) = delete;
  StagedWrapper(const StagedWrapper&) = delete;
  ~StagedWrapper();

  const std::string& path() const { return path_; }
  // The copy as it was checked, open for reading: what the interpreter is
  // handed (ProcessSpec::pass_fd), so that the copy it runs is the copy
  // that was checked, whatever has become of its name since. Owned here.
  int fd() const { return fd_; }
  // Whether this Hold had to write the copy (for tests and benchmarks).
  bool written() const { return written_; }

 private:
  StagedWrapper(std::string path, int fd, bool written) : path_(std::move(path)), fd_(fd), written_(written) {}
  std::string path_;
  int fd_ = -1;
  bool written_ = false;
};

// Whether `file`, a path as a traceback names it, is a wrapper kept by
// StagedWrapper (of any version): ".../runner/wrapper-<16 hex>.py", or the
// name a run hands the interpreter it (platform::PassedFilePath).
bool isStagedWrapperPath(std::string_view file);

}  // namespace qel
