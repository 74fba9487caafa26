#include "platform/process.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt_internal.h"
#include "platform/process_keeper_internal.h"

extern char** environ;

namespace platform {

using base::Error;
using base::Fail;

const base::Error ErrPipeSetup = base::Error::New("pipe set-up failed");

struct Process::Shared {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  bool reaped = false;  // collected: the pid no longer names our child
  int status = 0;
  pid_t pid = -1;
  // With a keeper (die_with_parent), `pid` is the keeper's: it ends the
  // child's tree and holds the child's status in its block, which lives in
  // `region` until the keeper has been collected.
  bool keeper = false;
  void* region = nullptr;
  // Readable once the child has ended: a pidfd, or, where the system gives
  // none, an eventfd that the watcher writes once it has reaped the child.
  int exit_fd = -1;
  bool is_pidfd = false;
  std::optional<Clock::time_point> ended_at;  // when the child was reaped
  std::thread watcher;
  std::thread writer;
  uint64_t ctx_cb = 0;
  base::Context ctx = base::Context::Background();
  // The spec's deadline, and whether it has killed the group; without
  // no_threads the deadline is ctx's (timer_deadline), ended by
  // deadline_cancel.
  std::optional<Clock::time_point> deadline;
  bool deadline_passed = false;
  bool timer_deadline = false;
  base::CancelFunc deadline_cancel;

  ~Shared() {
    if (exit_fd >= 0) ::close(exit_fd);
    if (region) ::munmap(region, internal::kKeeperRegionBytes);
  }

  void killGroup() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    if (keeper) {
      // The keeper kills the child's group and every process of its tree.
      ::kill(pid, internal::kKeeperEndSignal);
      return;
    }
    ::kill(-pid, SIGKILL);
    // The child itself too, should it have moved to another group.
    ::kill(pid, SIGKILL);
  }

  // Collects the child (its keeper), under `mu`: the status is the
  // child's, which the keeper has kept; a keeper that ended without it (killed
  // from outside, or a child it could not collect) counts as killed.
  void collectLocked() {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = st;
    if (keeper) {
      auto* kb = static_cast<internal::keeperBlock*>(region);
      if (__atomic_load_n(&kb->have_status, __ATOMIC_ACQUIRE)) {
        status = kb->child_status;
      } else if (!WIFSIGNALED(st)) {
        status = SIGKILL;
      }
    }
    reaped = true;
    ended_at = Clock::now();
  }

  // The poll timeout (ms) that ends at the deadline, combined with
  // `timeout` (-1: none); the deadline no longer counts once it has killed.
  int timeoutWithDeadline(int timeout, Clock::time_point now) {
    if (!deadline || deadlinePassed()) return timeout;
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    int until = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(rest, 0, 1 << 30));
    return timeout < 0 ? until : std::min(timeout, until);
  }
  // Kills the group once the deadline has passed (when no thread does).
  void checkDeadline(Clock::time_point now) {
    if (!deadline || now < *deadline) return;
    {
      std::lock_guard lock(mu);
      if (reaped || deadline_passed) return;
      deadline_passed = true;
    }
    killGroup();
  }
  bool deadlinePassed() {
    std::lock_guard lock(mu);
    return deadline_passed;
  }

  // Collects the child once it has ended. Whatever is left of its group
  // (grandchildren that still hold our pipes open would otherwise keep the
  // run alive) is killed first, while the group id cannot yet be reused.
  // `block`: waits for the end; otherwise a child still running is left be.
  void reap(bool block) {
    if (block) {
      {
        std::lock_guard lock(mu);
        if (reaped) return;
      }
      // Noticed without collecting it, outside the lock, so that Kill still
      // works meanwhile. By pidfd, a child another thread reaps meanwhile
      // cannot be mistaken for a new one under the same pid.
      siginfo_t info{};
      idtype_t type = is_pidfd ? P_PIDFD : P_PID;
      id_t id = static_cast<id_t>(is_pidfd ? exit_fd : pid);
      while (::waitid(type, id, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    {
      std::lock_guard lock(mu);
      if (reaped) return;
      if (!block) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == 0)
          return;
      }
      // A keeper has done this for its child already.
      if (!keeper) ::kill(-pid, SIGKILL);
      collectLocked();
    }
    if (!is_pidfd) {
      uint64_t one = 1;
      (void)!::write(exit_fd, &one, sizeof one);
    }
  }

  Clock::time_point endedAt() {
    std::lock_guard lock(mu);
    return ended_at.value_or(Clock::now());
  }
};

namespace {

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

Error pipeError(std::string_view what, int errnum) {
  return Error::Wrap(ErrPipeSetup, fmt::format("{}: {}", what, base::ErrnoText(errnum)));
}

// Where a child finds the descriptor of ProcessSpec::pass_fd.
constexpr int kPassedFd = 3;

// The signals this program ignores or handles for itself, which every
// child starts with at their defaults.
constexpr int kDefaultInChild[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The attributes a detached child starts with: a session of its own, the
// signals of kDefaultInChild at their defaults, none blocked.
class spawnAttributes {
 public:
  spawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int sig : kDefaultInChild) sigaddset(&defaults, sig);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setflags(&attr_,
                             static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~spawnAttributes() { posix_spawnattr_destroy(&attr_); }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// What the child of Process::Start does between its start and the exec.
// The child runs in this process's memory, on a stack of its own, while
// the thread that started it waits (as vfork does), so it touches nothing
// but these fields and system calls: no allocation, no lock.
struct childSetup {
  enum Stage { kNone, kSetup, kChdir, kExec };
  // Its standard input, output and error; each 3 or above.
  int fds[3] = {-1, -1, -1};
  const char* dir = nullptr;  // working folder, or none
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  bool die_with_parent = false;
  // Handed on as kPassedFd when 0 or above.
  int pass_fd = -1;
  pid_t parent = -1;
  unsigned max_fd = 1024;  // where closing descriptors one by one stops
  // Written by the child when it cannot go on: the step and its errno.
  volatile int failed_at = kNone;
  volatile int errnum = 0;
};

struct spawnFailure {
  int failed_at;
  int errnum;
};

// What spawnChild started: the child, and the keeper between this process
// and the child when it was asked for one.
struct spawned {
  pid_t child = -1;
  pid_t keeper = -1;
  void* region = nullptr;  // the keeper's block and stacks
};

bool resetInChild(int sig) {
  for (int s : kDefaultInChild)
    if (s == sig) return true;
  return false;
}

[[noreturn]] void childFailed(childSetup* s, int stage) {
  s->errnum = errno;
  s->failed_at = stage;
  ::_exit(127);
}

__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
  auto* s = static_cast<childSetup*>(arg);
  // A handler of this program's must never run here, in the parent's
  // memory: every handled signal goes back to its default, as do the ones
  // this program ignores for itself. Every signal is blocked until then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (handled || resetInChild(sig)) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) childFailed(s, childSetup::kSetup);
  if (s->die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(s, childSetup::kSetup);
    // The parent may have died before the signal was asked for.
    if (::getppid() != s->parent) {
      errno = ESRCH;
      childFailed(s, childSetup::kSetup);
    }
  }
  for (int i = 0; i < 3; i++) {
    if (::dup2(s->fds[i], i) < 0) childFailed(s, childSetup::kSetup);
  }
  unsigned first_closed = 3;
  if (s->pass_fd >= 0) {
    // dup2 onto itself keeps close-on-exec: cleared by hand then.
    if (s->pass_fd == kPassedFd ? ::fcntl(kPassedFd, F_SETFD, 0) != 0 : ::dup2(s->pass_fd, kPassedFd) < 0)
      childFailed(s, childSetup::kSetup);
    first_closed = kPassedFd + 1;
  }
  // Descriptors inherited without close-on-exec (accepted sockets, for
  // one) must not leak into the child.
  if (::close_range(first_closed, ~0U, 0) != 0) {
    for (unsigned fd = first_closed; fd < s->max_fd; fd++) (void)::close(static_cast<int>(fd));
  }
  if (s->dir && ::chdir(s->dir) != 0) childFailed(s, childSetup::kChdir);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s->program, s->argv, s->envp);
  childFailed(s, childSetup::kExec);
}

// Starts the child of `s` under a keeper (process_keeper_internal.h) and
// returns once the child has called exec or failed before. The keeper's
// parent-death signal is tied to the calling thread, as a child's is.
std::expected<spawned, spawnFailure> spawnKept(childSetup& s) {
  using internal::keeperBlock;
  void* mem = ::mmap(nullptr, internal::kKeeperRegionBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return std::unexpected(spawnFailure{childSetup::kSetup, errno});
  char* base = static_cast<char*>(mem);
  auto* kb = new (mem) keeperBlock();
  kb->child_main = childMain;
  kb->child_arg = &s;
  kb->child_stack_top = base + 4096 + internal::kKeeperStackBytes;
  kb->child_failed = &s.failed_at;
  kb->child_parent = &s.parent;
  kb->starter = ::getpid();
  for (int i = 0; i < 3; i++) kb->keep_fds[i] = s.fds[i];
  kb->keep_fds[3] = s.pass_fd;
  kb->max_fd = s.max_fd;
  // Every signal stays blocked until the child has started: the keeper
  // starts with them blocked, and this thread waits without a handler
  // running meanwhile.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t keeper = ::clone(internal::KeeperMain, base + internal::kKeeperRegionBytes,
                         CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, kb, nullptr, nullptr, const_cast<int*>(&kb->state));
  int clone_err = errno;
  if (keeper > 0) {
    while (__atomic_load_n(&kb->state, __ATOMIC_ACQUIRE) == keeperBlock::kPending)
      (void)::syscall(SYS_futex, &kb->state, FUTEX_WAIT, keeperBlock::kPending, nullptr, nullptr, 0);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (keeper < 0) {
    ::munmap(mem, internal::kKeeperRegionBytes);
    return std::unexpected(spawnFailure{childSetup::kSetup, clone_err});
  }
  // Read once the state has moved (the child may even have ended by now).
  if (kb->outcome == keeperBlock::kStarted) return spawned{kb->child, keeper, mem};
  // The keeper is ending (or was killed): the child's failure, else its own.
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  spawnFailure f{s.failed_at, s.errnum};
  if (f.failed_at == childSetup::kNone) f = {childSetup::kSetup, kb->error ? kb->error : ESRCH};
  ::munmap(mem, internal::kKeeperRegionBytes);
  return std::unexpected(f);
}

// Starts the child of `s` and returns once it has called exec (or failed
// before). The parent-death signal, when asked for, is tied to the calling
// thread: the kernel sends it when this thread ends.
std::expected<spawned, spawnFailure> spawnChild(childSetup& s, bool keep) {
  // Standard descriptors that the child's dup2 would overwrite before it
  // reads them cannot be sources: below 3 they are moved up first.
  int moved[3] = {-1, -1, -1};
  auto closeMoved = [&] {
    for (int fd : moved)
      if (fd >= 0) ::close(fd);
  };
  for (int i = 0; i < 3; i++) {
    if (s.fds[i] >= 3) continue;
    int d = ::fcntl(s.fds[i], F_DUPFD_CLOEXEC, 3);
    if (d < 0) {
      int e = errno;
      closeMoved();
      return std::unexpected(spawnFailure{childSetup::kSetup, e});
    }
    moved[i] = d;
    for (int j = i + 1; j < 3; j++)
      if (s.fds[j] == s.fds[i]) s.fds[j] = d;
    s.fds[i] = d;
  }
  // A descriptor to hand on that the standard ones would overwrite first.
  int moved_pass = -1;
  if (s.pass_fd >= 0 && s.pass_fd < 3) {
    moved_pass = ::fcntl(s.pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1);
    if (moved_pass < 0) {
      int e = errno;
      closeMoved();
      return std::unexpected(spawnFailure{childSetup::kSetup, e});
    }
    s.pass_fd = moved_pass;
  }
  s.parent = ::getpid();
  if (struct rlimit rl; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    s.max_fd = static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  if (keep) {
    auto kept = spawnKept(s);
    closeMoved();
    if (moved_pass >= 0) ::close(moved_pass);
    return kept;
  }

  constexpr size_t kStackBytes = 64 << 10;
  // Left as it comes: zeroing it would touch every page of it, of which the
  // child uses the top few.
  auto stack = std::make_unique_for_overwrite<char[]>(kStackBytes);
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(childMain, stack.get() + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
  int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  closeMoved();
  if (moved_pass >= 0) ::close(moved_pass);
  if (pid < 0) return std::unexpected(spawnFailure{childSetup::kSetup, clone_err});
  if (s.failed_at != childSetup::kNone) {
    spawnFailure f{s.failed_at, s.errnum};
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(f);
  }
  return spawned{pid};
}

}  // namespace

std::string PassedFilePath() { return "/proc/self/fd/" + std::to_string(kPassedFd); }

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    std::string candidate = base::JoinPath(dir.empty() ? "." : dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return Fail(base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

base::Result<std::unique_ptr<Process>> Process::Start(ProcessSpec spec) {
  auto resolved = LookPath(spec.program);
  if (!resolved) return Fail(resolved.error());
  std::string program = *resolved;
  // The child execs after it has entered its working folder: a relative
  // path names the program from this process's folder, so it is made
  // whole first.
  if (!spec.dir.empty() && !program.starts_with('/')) {
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return Fail(base::PathError("fork/exec", program, errno));
    program = base::JoinPath(here, program);
    std::free(here);
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (spec.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Fail(pipeError("stdin pipe", e));
  }
  if (spec.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Fail(pipeError("stdout pipe", e));
  }
  if (spec.stderr_to_stdout) spec.pipe_stderr = false;
  if (spec.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Fail(pipeError("stderr pipe", e));
  }
  // Output pipes as large as the system lets them be (its pages are taken
  // only as they fill), so that a child writing fast seldom waits for its
  // reader to be scheduled; where the size cannot be raised, the default
  // serves as before. The input pipe is made as large as the input (up to
  // the same size), so that it all goes in at start.
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kOutputPipeBytes);
  }
  if (spec.stdin_data && spec.stdin_data->size() > 65536) {
    size_t want = std::min(spec.stdin_data->size(), static_cast<size_t>(kOutputPipeBytes));
    (void)::fcntl(in_pipe[1], F_SETPIPE_SZ, static_cast<int>(want));
  }

  childSetup setup;
  int null_fd = -1;
  if (!spec.stdin_data || !spec.pipe_stdout || (!spec.stderr_to_stdout && !spec.pipe_stderr)) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      int e = errno;
      closeAll();
      return Fail(base::PathError("open", "/dev/null", e));
    }
  }
  setup.fds[0] = spec.stdin_data ? in_pipe[0] : null_fd;
  setup.fds[1] = spec.pipe_stdout ? out_pipe[1] : null_fd;
  setup.fds[2] = spec.stderr_to_stdout ? setup.fds[1] : spec.pipe_stderr ? err_pipe[1] : null_fd;
  setup.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  setup.die_with_parent = spec.die_with_parent;
  setup.pass_fd = spec.pass_fd;

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  for (auto& a : spec.args) argv_s.push_back(a);
  auto argv = cstrings(argv_s);
  auto envp = cstrings(spec.env);
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();

  // A child that dies with this thread takes whatever it starts along: a
  // keeper stands between them where this build has one.
  const bool keep = spec.die_with_parent && internal::KeeperSupported();
  auto started = spawnChild(setup, keep);
  if (null_fd >= 0) ::close(null_fd);
  if (!started) {
    closeAll();
    if (started.error().failed_at == childSetup::kChdir)
      return Fail(base::Errorf("chdir {}: {}", spec.dir, base::ErrnoText(started.error().errnum)));
    return Fail(base::PathError("fork/exec", program, started.error().errnum));
  }
  pid_t pid = started->keeper > 0 ? started->keeper : started->child;

  // The parent keeps only its own ends.
  for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd), *fd = -1;
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = started->child;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  p->shared_ = std::make_shared<Shared>();
  auto sh = p->shared_;
  sh->pid = pid;
  sh->keeper = started->keeper > 0;
  sh->region = started->region;
  sh->ctx = spec.ctx;
  sh->deadline = spec.deadline;
  if (spec.deadline && !spec.no_threads) {
    auto [ctx, cancel] = base::WithDeadline(spec.ctx, *spec.deadline);
    sh->ctx = ctx;
    sh->deadline_cancel = cancel;
    sh->timer_deadline = true;
  }
  // The child's end is seen through a pidfd, which poll takes beside the
  // pipes; without one (an old kernel), a watcher reaps the child and says
  // so through an eventfd.
  sh->exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  sh->is_pidfd = sh->exit_fd >= 0;
  if (!sh->is_pidfd) sh->exit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sh->exit_fd < 0) {
    int e = errno;
    sh->killGroup();
    {
      std::lock_guard lock(sh->mu);
      sh->collectLocked();
    }
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    return Fail(pipeError("eventfd", e));
  }
  if (!spec.no_threads || !sh->is_pidfd) sh->watcher = std::thread([sh] { sh->reap(true); });

  if (spec.stdin_data) {
    p->in_fd_ = in_pipe[1];
    p->input_ = std::move(*spec.stdin_data);
    (void)setNonBlocking(p->in_fd_);
    // Input that fits in the pipe goes in at once; a child that closed its
    // end wants none of it (not an error).
    if (p->writeInput() && !spec.no_threads) {
      // The rest, on its own thread. Once the child has ended nobody wants
      // the rest of the input, even when a helper that left the group still
      // holds the pipe open.
      int fd = std::exchange(p->in_fd_, -1);
      sh->writer = std::thread([fd, sh, data = std::move(p->input_), done = p->input_done_] {
        std::string_view rest = std::string_view(data).substr(done);
        while (!rest.empty()) {
          pollfd fds[2] = {{fd, POLLOUT, 0}, {sh->exit_fd, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if (fds[1].revents & POLLIN) break;
          ssize_t n = ::write(fd, rest.data(), rest.size());
          if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;  // the child closed its end: not an error
          }
          rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
      });
      p->dropInput();
    }
  }

  std::weak_ptr<Shared> weak = sh;
  sh->ctx_cb = sh->ctx.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    // Only the timer of a deadline context (no no_threads) comes here
    // for the deadline itself.
    if (s->timer_deadline) s->checkDeadline(std::chrono::steady_clock::now());
    s->killGroup();
  });
  return p;
}

Process::~Process() {
  if (shared_) {
    Kill();
    if (shared_->watcher.joinable()) {
      shared_->watcher.join();
    } else {
      shared_->reap(true);
    }
    if (shared_->writer.joinable()) shared_->writer.join();
    shared_->ctx.RemoveOnDone(shared_->ctx_cb);
    shared_->deadline_cancel();
  }
  dropInput();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Process::writeInput() {
  while (in_fd_ >= 0 && input_done_ < input_.size()) {
    ssize_t n = ::write(in_fd_, input_.data() + input_done_, input_.size() - input_done_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) break;  // the child closed its end: not an error
    input_done_ += static_cast<size_t>(n);
  }
  dropInput();
  return false;
}

void Process::dropInput() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  input_.clear();
  input_.shrink_to_fit();
  input_done_ = 0;
}

namespace {

// What the pipe holds now; the descriptor is made non-blocking, so that
// reading exactly that much can never wait.
size_t takeWhatIsInThePipe(int fd) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
  (void)setNonBlocking(fd);
  return static_cast<size_t>(std::max(avail, 0));
}

int msUntil(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
  auto rest = std::chrono::ceil<std::chrono::milliseconds>(t - now);
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
}

constexpr int kBatchPauseMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kOutputBatchPause).count());

}  // namespace

ssize_t Process::ReadOutput(int fd, char* buf, size_t n) {
  int which = fd >= 0 && fd == out_fd_ ? 0 : fd >= 0 && fd == err_fd_ ? 1 : -1;
  if (which < 0) {
    errno = EBADF;
    return -1;
  }
  Reader& r = readers_[which];
  auto noticeEnd = [&] {
    shared_->reap(false);
    r.stop_at = shared_->endedAt() + kOutputGrace;
  };
  if (r.had_data && !r.stop_at) {
    // Let more of a busy stream gather; the child's end ends the pause.
    r.had_data = false;
    pollfd ended{shared_->exit_fd, POLLIN, 0};
    if (::poll(&ended, 1, kBatchPauseMs) > 0 && (ended.revents & POLLIN)) noticeEnd();
  }
  for (;;) {
    if (r.draining) {
      // What was in the pipe when the grace ran out, and nothing more: a
      // helper that keeps writing cannot keep us here.
      if (r.left == 0) return 0;
      ssize_t got = ::read(fd, buf, std::min(n, r.left));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      if (got > 0) r.left -= static_cast<size_t>(got);
      return got;
    }
    auto now = std::chrono::steady_clock::now();
    if (r.stop_at && now >= *r.stop_at) {
      r.left = takeWhatIsInThePipe(fd);
      r.draining = true;
      continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {shared_->exit_fd, POLLIN, 0}};
    nfds_t count = r.stop_at ? 1 : 2;
    int timeout = r.stop_at ? msUntil(*r.stop_at, now) : -1;
    if (pollTakingInterrupts(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) noticeEnd();
    if (fds[0].revents) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      r.had_data = got > 0;
      return got;
    }
  }
}

void Process::ReadOutputs(const std::function<void(int fd, std::string_view bytes)>& got,
                          const std::function<void()>& pass_done) {
  struct Stream {
    int fd;
    bool open;
    bool draining = false;
    size_t left = 0;  // while draining: what is still to be read
  };
  Stream streams[2] = {{out_fd_, out_fd_ >= 0}, {err_fd_, err_fd_ >= 0}};
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  auto noticeEnd = [&] {
    shared_->reap(false);
    stop_at = shared_->endedAt() + kOutputGrace;
    // Nobody wants the rest of the input now, even when a helper that left
    // the group still holds the pipe open.
    dropInput();
  };
  char buf[65536];
  for (;;) {
    bool read_any = false;
    auto now = std::chrono::steady_clock::now();
    for (auto& s : streams) {
      if (!s.open) continue;
      if (stop_at && now >= *stop_at && !s.draining) {
        // What is in the pipe when the grace runs out, and nothing more: a
        // helper that keeps writing cannot keep us here.
        s.left = takeWhatIsInThePipe(s.fd);
        s.draining = true;
      }
      if (!s.draining) continue;
      while (s.left > 0) {
        ssize_t n = ::read(s.fd, buf, std::min(sizeof buf, s.left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.left -= static_cast<size_t>(n);
        got(s.fd, std::string_view(buf, static_cast<size_t>(n)));
        read_any = true;
      }
      s.open = false;
    }

    // What the loop waits on: each stream still read, the input while some
    // is left, and the child's end until it has been seen.
    enum Kind { kStream0, kStream1, kInput, kExit };
    pollfd fds[4];
    Kind kinds[4];
    nfds_t count = 0;
    auto add = [&](int fd, short events, Kind kind) {
      fds[count] = {fd, events, 0};
      kinds[count++] = kind;
    };
    if (streams[0].open) add(streams[0].fd, POLLIN, kStream0);
    if (streams[1].open) add(streams[1].fd, POLLIN, kStream1);
    bool streams_open = count > 0;
    if (streams_open) {
      if (in_fd_ >= 0) add(in_fd_, POLLOUT, kInput);
      if (!stop_at) add(shared_->exit_fd, POLLIN, kExit);
      int timeout = shared_->timeoutWithDeadline(stop_at ? msUntil(*stop_at, now) : -1, now);
      int ready = pollTakingInterrupts(fds, count, timeout);
      shared_->checkDeadline(std::chrono::steady_clock::now());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < count; i++) {
        if (!fds[i].revents) continue;
        if (kinds[i] == kExit) {
          noticeEnd();
        } else if (kinds[i] == kInput) {
          (void)writeInput();
        } else {
          Stream& s = streams[kinds[i] == kStream0 ? 0 : 1];
          ssize_t n = ::read(s.fd, buf, sizeof buf);
          if (n > 0) {
            got(s.fd, std::string_view(buf, static_cast<size_t>(n)));
            read_any = true;
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            s.open = false;
          }
        }
      }
    }
    if (read_any) {
      if (pass_done) pass_done();
      if (!stop_at) {
        // Let more of a busy stream gather; the child's end ends the pause.
        pollfd ended{shared_->exit_fd, POLLIN, 0};
        if (::poll(&ended, 1, kBatchPauseMs) > 0 && (ended.revents & POLLIN)) noticeEnd();
      }
    }
    if (!streams_open) break;
  }
}

void Process::Kill() {
  if (shared_) shared_->killGroup();
}

bool Process::DeadlinePassed() const { return shared_ && shared_->deadlinePassed(); }

base::Status Process::Wait() {
  // The input no thread writes, until the child has it or has ended.
  while (in_fd_ >= 0) {
    pollfd fds[2] = {{in_fd_, POLLOUT, 0}, {shared_->exit_fd, POLLIN, 0}};
    int ready = pollTakingInterrupts(fds, 2, shared_->timeoutWithDeadline(-1, std::chrono::steady_clock::now()));
    shared_->checkDeadline(std::chrono::steady_clock::now());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents) (void)writeInput();
  }
  dropInput();
  // A deadline that no timer watches, until the child has ended.
  while (shared_->deadline && !shared_->timer_deadline) {
    auto now = std::chrono::steady_clock::now();
    int timeout = shared_->timeoutWithDeadline(-1, now);
    if (timeout < 0) break;  // it has killed the group
    pollfd ended{shared_->exit_fd, POLLIN, 0};
    int ready = pollTakingInterrupts(&ended, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) break;
    shared_->checkDeadline(std::chrono::steady_clock::now());
  }
  // Until the child has ended, an interrupt request still reaches this
  // wait (and, cancelling the context, the child).
  for (;;) {
    pollfd ended{shared_->exit_fd, POLLIN, 0};
    if (pollTakingInterrupts(&ended, 1, -1) < 0 && errno == EINTR) continue;
    break;
  }
  if (shared_->watcher.joinable()) {
    shared_->watcher.join();
  } else {
    shared_->reap(true);
  }
  if (shared_->writer.joinable()) shared_->writer.join();
  shared_->ctx.RemoveOnDone(shared_->ctx_cb);
  shared_->ctx_cb = 0;
  shared_->deadline_cancel();
  auto info = exit_info();
  if (info.code == 0) return {};
  if (info.signal) {
    std::string name = info.signal == SIGKILL ? "killed" : strsignal(info.signal);
    if (info.signal != SIGKILL && !name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return Fail(Error::WithPayload(fmt::format("signal: {}", name), info));
  }
  return Fail(Error::WithPayload(fmt::format("exit status {}", info.code), info));
}

ExitInfo Process::exit_info() const {
  std::lock_guard lock(shared_->mu);
  ExitInfo info;
  if (!shared_->reaped) return info;
  int st = shared_->status;
  if (WIFEXITED(st)) {
    info.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    info.signal = WTERMSIG(st);
  }
  return info;
}

base::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  DetachedOptions opts) {
  auto resolved = LookPath(program);
  if (!resolved) return Fail(resolved.error());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  spawnAttributes attr;

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : args) argv_s.push_back(a);
  auto argv = cstrings(argv_s);
  std::vector<std::string> env_s = CurrentEnviron();
  auto envp = cstrings(env_s);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &fa, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(base::PathError("fork/exec", *resolved, rc));
  if (opts.collect) CollectWhenExited(pid);
  return pid;
}

void WaitExited(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
