/*
 * Follows a helper process through its pid file and kills it on request, on destruction, or from a
 * watchdog thread when a bound runs out. mu_ guards armed_ and fired_, and cv_ wakes the watchdog
 * early.
 */
#include "testsupport/detached_testing.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "testsupport/files_testing.h"

namespace testsupport {

DetachedHelper::~DetachedHelper() {
  // Joins the watchdog first, as it uses this object's members.
  Disarm();
  Kill();
}

bool DetachedHelper::started() const { return seen_ || base::PathExists(pid_file_); }

pid_t DetachedHelper::pid() const {
  auto text = base::ReadFileLimit(pid_file_, 64, base::FileKind::kRegular);
  if (!text) return 0;
  long pid = std::strtol(base::TrimSpace(*text).c_str(), nullptr, 10);
  // Pid 1 is refused along with 0 and negatives, because Kill's negated pid would be -1, which
  // signals every process it may.
  return pid > 1 ? static_cast<pid_t>(pid) : 0;
}

void DetachedHelper::Arm(std::chrono::steady_clock::duration bound) {
  Disarm();
  std::lock_guard lock(mu_);
  armed_ = true;
  watchdog_ = std::thread([this, until = std::chrono::steady_clock::now() + bound] {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, until, [this] { return !armed_; })) return;
    fired_ = true;
    lock.unlock();
    Kill();
  });
}

void DetachedHelper::Disarm() {
  {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  cv_.notify_all();
  // Joins after mu_ is released; the watchdog needs it to wake.
  if (watchdog_.joinable()) watchdog_.join();
}

bool DetachedHelper::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void DetachedHelper::Kill() {
  if (!base::PathExists(pid_file_)) return;
  // Keeps started() true once the file is removed.
  seen_ = true;
  if (pid_t p = pid(); p > 0 && !EndsWithin(p, std::chrono::milliseconds(0))) {
    ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
  }
  (void)base::RemoveAll(pid_file_);
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The state follows the name in parentheses, which may hold anything.
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // In "42 (sleep) Z" the closing parenthesis is at index 9 and the state at 11.
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t ThreadCount() { return Entries("/proc/self/task").size(); }

}  // namespace testsupport
