// Test helper: a process that an agent under test starts in a session of
// its own, holding the agent's standard streams. A child's process group
// does not reach it (a run whose agent is kept with die_with_parent ends it
// with the rest of the agent's tree), so the test makes sure: the agent
// writes the helper's pid to pid_file(), and the test kills it when done. A watchdog kills it early when the run is
// still waiting for it after a bound, so that a run which waits for the helper ends (and the test fails on fired())
// instead of hanging.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// Python for an agent: start_helper() starts the detached helper (a long
// sleep, so that a helper whose pid was never recorded still ends) and
// records its pid in the file named by HELPER_PID_FILE.
inline constexpr const char* kStartDetachedHelperPy = R"PY(
import os, subprocess
def start_helper():
    p = subprocess.Popen(["/bin/sleep", "600"], start_new_session=True)
    path = os.environ["HELPER_PID_FILE"]
    with open(path + ".tmp", "w") as f:
        f.write(str(p.pid))
    os.replace(path + ".tmp", path)
)PY";

class DetachedHelper {
 public:
  explicit DetachedHelper(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~DetachedHelper();
  DetachedHelper(const DetachedHelper&) = delete;
  DetachedHelper& operator=(const DetachedHelper&) = delete;

  const std::string& pid_file() const { return pid_file_; }
  // The agent has started the helper.
  bool started() const;
  // The helper's pid, or 0 while the agent has not said it.
  pid_t pid() const;

  // Kills the helper after `bound` unless disarmed first.
  void Arm(std::chrono::steady_clock::duration bound);
  void Disarm();
  // The watchdog had to kill the helper.
  bool fired() const;

  // Kills the helper (its whole session's group), unless it has ended
  // already (its pid may name another process then), and forgets it.
  void Kill();

 private:
  std::string pid_file_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread watchdog_;
  bool armed_ = false;
  bool fired_ = false;
  std::atomic<bool> seen_{false};
};

// Whether process `pid` has ended (gone, or a zombie that nobody has reaped
// yet), waiting up to `bound` for it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds bound);

// The threads of this process now.
size_t ThreadCount();

}  // namespace testsupport
