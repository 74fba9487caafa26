#include "platform/exit_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace platform {

namespace {

// Where the system gives no pidfd or eventfd: how often a wait looks.
constexpr int kLookEveryMs = 50;

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Collects `pid` when it has ended: true then, and when it is no child of
// ours to collect (another wait took it).
bool collectIfEnded(pid_t pid) {
  for (;;) {
    pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid) return true;
    if (got == 0) return false;
    if (errno != EINTR) return true;  // ECHILD
  }
}

void drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

void poke(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

ExitWait::ExitWait(pid_t pid) : pid_(pid) {
  pidfd_ = openPidfd(pid);
  cancelfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ExitWait::~ExitWait() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (cancelfd_ >= 0) ::close(cancelfd_);
}

bool ExitWait::Wait() {
  const bool both = pidfd_ >= 0 && cancelfd_ >= 0;
  for (;;) {
    if (cancelled_.load()) return false;
    if (collectIfEnded(pid_)) return true;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {cancelfd_, POLLIN, 0}};
    // A descriptor that could not be made is left out (poll skips a
    // negative one) and looked at by the timeout.
    if (::poll(fds, 2, both ? -1 : kLookEveryMs) < 0 && errno != EINTR) ::usleep(kLookEveryMs * 1000);
  }
}

void ExitWait::Cancel() {
  cancelled_.store(true);
  if (cancelfd_ >= 0) poke(cancelfd_);
}

namespace {

// The process's collector: the children it was handed, each with its
// pidfd (-1 where there is none), and the thread that waits for them all.
class collector {
 public:
  static collector& get() {
    // Never deleted: a call made while the process exits still finds it.
    static collector* c = new collector();
    return *c;
  }

  void add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    children_.push_back({pid, openPidfd(pid)});
    if (!thread_.joinable()) {
      if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      owner_ = ::getpid();
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return;  // collected by the next call that can start it
      }
      std::atexit([] { get().stop(); });
    }
    if (wake_ >= 0) poke(wake_);
  }

 private:
  struct child {
    pid_t pid;
    int pidfd;
  };

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool looking = wake_ < 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        std::erase_if(children_, [](const child& c) {
          if (!collectIfEnded(c.pid)) return false;
          if (c.pidfd >= 0) ::close(c.pidfd);
          return true;
        });
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        for (const child& c : children_) {
          fds.push_back({c.pidfd, POLLIN, 0});
          looking = looking || c.pidfd < 0;
        }
      }
      if (::poll(fds.data(), fds.size(), looking ? kLookEveryMs : -1) < 0 && errno != EINTR) {
        ::usleep(kLookEveryMs * 1000);
      }
      if (wake_ >= 0) drain(wake_);
    }
  }

  // At exit: the thread ends and is joined. Not in a child that a fork
  // made of this process, which has no such thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    if (wake_ >= 0) poke(wake_);
    if (thread_.joinable() && owner_ == ::getpid() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::mutex mu_;
  std::vector<child> children_;  // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
  int wake_ = -1;                // set before the thread starts
  pid_t owner_ = 0;              // the process the thread runs in
  std::thread thread_;
};

}  // namespace

void CollectWhenExited(pid_t pid) { collector::get().add(pid); }

}  // namespace platform
