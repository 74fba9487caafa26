#include "testsupport/detached_testing.h"

#include <signal.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace testsupport {

DetachedHelper::~DetachedHelper() {
  Disarm();
  Kill();
}

bool DetachedHelper::started() const { return seen_ || base::PathExists(pid_file_); }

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
  if (watchdog_.joinable()) watchdog_.join();
}

bool DetachedHelper::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void DetachedHelper::Kill() {
  auto text = base::ReadFileLimit(pid_file_, 64, base::FileKind::kRegular);
  if (!text) return;
  seen_ = true;
  long pid = std::strtol(base::TrimSpace(*text).c_str(), nullptr, 10);
  if (pid > 1) {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  (void)base::RemoveAll(pid_file_);
}

}  // namespace testsupport
