#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace platform {

using base::Error;
using base::Fail;

const base::Error ErrPipeSetup = base::Error::New("pipe set-up failed");

struct Process::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;   // the reaper has collected the status
  bool reaped = false;   // the pid no longer names our child
  int status = 0;
  pid_t pid = -1;
  std::thread reaper;
  std::thread writer;
  uint64_t ctx_cb = 0;
  base::Context ctx = base::Context::Background();
  // Readable once the child has been reaped or the context has ended, the
  // moment kept in ended_at; the pipe readers and the input writer poll it.
  int ended_fd = -1;
  std::optional<std::chrono::steady_clock::time_point> ended_at;

  ~Shared() {
    if (ended_fd >= 0) ::close(ended_fd);
  }

  void killGroup() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    // The child itself too, should it have moved to another group.
    ::kill(pid, SIGKILL);
  }

  void markEnded() {
    {
      std::lock_guard lock(mu);
      if (!ended_at) ended_at = std::chrono::steady_clock::now();
    }
    uint64_t one = 1;
    (void)!::write(ended_fd, &one, sizeof one);
  }

  std::chrono::steady_clock::time_point endedAt() {
    std::lock_guard lock(mu);
    return ended_at.value_or(std::chrono::steady_clock::now());
  }
};

namespace {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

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

}  // namespace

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
  ignoreSigpipeOnce();
  auto resolved = LookPath(spec.program);
  if (!resolved) return Fail(resolved.error());
  std::string program = *resolved;

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended_fd < 0) return Fail(pipeError("eventfd", errno));
  auto closeAll = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], ended_fd})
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
  // serves as before.
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kOutputPipeBytes);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (spec.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors inherited without close-on-exec (accepted sockets, for
  // one) must not leak into the agent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  for (auto& a : spec.args) argv_s.push_back(a);
  auto argv = cstrings(argv_s);
  auto envp = cstrings(spec.env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    if (rc == ENOENT && !spec.dir.empty() && !base::IsDir(spec.dir))
      return Fail(base::Errorf("chdir {}: {}", spec.dir, base::ErrnoText(ENOENT)));
    return Fail(base::PathError("fork/exec", program, rc));
  }

  // The parent keeps only its own ends.
  for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd), *fd = -1;
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  p->shared_ = std::make_shared<Shared>();
  auto sh = p->shared_;
  sh->pid = pid;
  sh->ctx = spec.ctx;
  sh->ended_fd = ended_fd;

  // The reaper notices the exit without collecting it, kills whatever is
  // left of the group (grandchildren that still hold our pipes open would
  // otherwise keep the run alive), and only then reaps, so the group id
  // cannot be reused by then.
  sh->reaper = std::thread([sh] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(sh->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ::kill(-sh->pid, SIGKILL);
    int status = 0;
    while (::waitpid(sh->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(sh->mu);
      sh->status = status;
      sh->exited = true;
      sh->reaped = true;
    }
    sh->cv.notify_all();
    sh->markEnded();
  });

  if (spec.stdin_data) {
    int fd = in_pipe[1];
    (void)setNonBlocking(fd);
    // Input that fits in the pipe goes in at once, with no thread for it;
    // a child that closed its end wants none of it (not an error).
    std::string& data = *spec.stdin_data;
    size_t done = 0;
    bool closed = false;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        closed = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done == data.size() || closed) {
      ::close(fd);
      spec.stdin_data.reset();
    } else {
      data.erase(0, done);
    }
  }
  if (spec.stdin_data) {
    // The rest, on its own thread. Once the child has ended nobody wants
    // the rest of the input, even when a helper that left the group still
    // holds the pipe open.
    int fd = in_pipe[1];
    sh->writer = std::thread([fd, sh, data = std::move(*spec.stdin_data)] {
      std::string_view rest = data;
      while (!rest.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {sh->ended_fd, POLLIN, 0}};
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
  }

  std::weak_ptr<Shared> weak = sh;
  sh->ctx_cb = spec.ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      s->killGroup();
      s->markEnded();
    }
  });
  return p;
}

Process::~Process() {
  if (shared_) {
    if (shared_->reaper.joinable()) {
      Kill();
      shared_->reaper.join();
    }
    if (shared_->writer.joinable()) shared_->writer.join();
    shared_->ctx.RemoveOnDone(shared_->ctx_cb);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

ssize_t Process::ReadOutput(int fd, char* buf, size_t n) {
  int which = fd >= 0 && fd == out_fd_ ? 0 : fd >= 0 && fd == err_fd_ ? 1 : -1;
  if (which < 0) {
    errno = EBADF;
    return -1;
  }
  Reader& r = readers_[which];
  if (r.had_data && !r.stop_at) {
    // Let more of a busy stream gather; the child's end ends the pause.
    r.had_data = false;
    pollfd ended{shared_->ended_fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kOutputBatchPause).count());
    if (::poll(&ended, 1, ms) > 0 && (ended.revents & POLLIN)) r.stop_at = shared_->endedAt() + kOutputGrace;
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
      int avail = 0;
      if (::ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
      r.left = static_cast<size_t>(std::max(avail, 0));
      r.draining = true;
      (void)setNonBlocking(fd);
      continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {shared_->ended_fd, POLLIN, 0}};
    nfds_t count = r.stop_at ? 1 : 2;
    int timeout = -1;
    if (r.stop_at) {
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(*r.stop_at - now);
      timeout = static_cast<int>(rest.count());
    }
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) r.stop_at = shared_->endedAt() + kOutputGrace;
    if (fds[0].revents) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      r.had_data = got > 0;
      return got;
    }
  }
}

void Process::Kill() {
  if (shared_) shared_->killGroup();
}

base::Status Process::Wait() {
  if (shared_->reaper.joinable()) shared_->reaper.join();
  if (shared_->writer.joinable()) shared_->writer.join();
  shared_->ctx.RemoveOnDone(shared_->ctx_cb);
  shared_->ctx_cb = 0;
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
  if (!shared_->exited) return info;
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
  ignoreSigpipeOnce();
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

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : args) argv_s.push_back(a);
  auto argv = cstrings(argv_s);
  std::vector<std::string> env_s = CurrentEnviron();
  auto envp = cstrings(env_s);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(base::PathError("fork/exec", *resolved, rc));
  if (opts.collect) std::thread([pid] { WaitExited(pid); }).detach();
  return pid;
}

void WaitExited(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
