// The run folder of one run, and the clean-up of those that runs killed
// before their end left behind.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace qel {

// A new folder (0700) in `parent` named kRunDirPrefix and a number, held
// for as long as this object lives by a flock on the folder itself, and
// removed with everything in it when it goes. A run killed before its end
// never removes its folder, but its lock goes with it: each run, once its
// own folder is held, removes every run folder in `parent` that nobody
// holds and that has not changed for kStaleRunDirAge (removeStaleRunDirs;
// the runner does it while the interpreter starts). A folder that such a
// sweep took before its maker could hold it is made again, so a run never
// loses its folder to another's sweep.
class RunDir {
 public:
  // Errors: MakeTempDir's, or PathErrors of "open" or "flock".
  static base::Result<RunDir> Make(const std::string& parent);
  RunDir(RunDir&& other) noexcept;
  RunDir& operator=(RunDir&&) = delete;
  RunDir(const RunDir&) = delete;
  ~RunDir();

  const std::string& path() const { return path_; }

 private:
  RunDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// How long a run folder that nobody holds is left after its last change:
// longer than any run takes to start. An older orvel never holds its run
// folders, and its live runs look like leftovers until then.
inline constexpr std::chrono::minutes kStaleRunDirAge{10};

// Removes the run folders in `parent` that no run holds and that have not
// changed for kStaleRunDirAge (only this account's, never following a
// link). Best effort.
void removeStaleRunDirs(const std::string& parent);

}  // namespace qel
