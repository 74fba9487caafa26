// Built without sanitizers and stack protection (see CMakeLists.txt): this
// code runs in a process that shares the program's memory but not its
// threads, so nothing here may reach their thread-local state.
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/prctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "platform/process_keeper_internal.h"

namespace platform::internal {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kSupported = true;
#else
constexpr bool kSupported = false;
#endif

// A system call made here, without the C library: -errno on failure.
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall" : "=a"(ret) : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
  (void)n, (void)a, (void)b, (void)c, (void)d, (void)e;
  return -38;  // ENOSYS
#endif
}

// Starts `fn(arg)` in a child that shares this memory, on `stack_top`, and
// returns once the child has called exec or ended (as vfork does): the
// child's pid, or -errno. `fn` never returns.
long cloneVfork(int (*fn)(void*), void* arg, char* stack_top) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = 0;
  register long r8 asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "movq %[arg], %%rdi\n\t"
      "callq *%[fn]\n\t"
      "movl $127, %%edi\n\t"
      "movl %[exit_nr], %%eax\n\t"
      "syscall\n\t"
      "1:\n\t"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone)), "D"(static_cast<long>(CLONE_VM | CLONE_VFORK | SIGCHLD)), "S"(stack_top),
        "d"(0L), "r"(r10), "r"(r8), [fn] "r"(fn), [arg] "r"(arg), [exit_nr] "i"(SYS_exit_group)
      : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = SYS_clone;
  register long x0 asm("x0") = CLONE_VM | CLONE_VFORK | SIGCHLD;
  register long x1 asm("x1") = reinterpret_cast<long>(stack_top);
  register long x2 asm("x2") = 0;
  register long x3 asm("x3") = 0;
  register long x4 asm("x4") = 0;
  asm volatile(
      "svc #0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x0, %[arg]\n\t"
      "blr %[fn]\n\t"
      "mov x0, #127\n\t"
      "mov x8, %[exit_nr]\n\t"
      "svc #0\n\t"
      "1:\n\t"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [fn] "r"(fn), [arg] "r"(arg), [exit_nr] "i"(SYS_exit_group)
      : "memory", "x30");
  return x0;
#else
  (void)fn, (void)arg, (void)stack_top;
  return -38;
#endif
}

[[noreturn]] void exitNow() {
  for (;;) sys(SYS_exit_group, 0);
}

constexpr unsigned long sigBit(int sig) { return 1UL << (sig - 1); }
// The kernel's signal set, as rt_sigtimedwait takes it.
constexpr long kSigsetBytes = sizeof(unsigned long);

long nowMs() {
  struct timespec ts {};
  if (sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&ts)) != 0) return 0;
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits at most `ms` (-1: without end) for one of the signals in `mask`;
// the signal, or a negative value.
long waitSignal(unsigned long mask, long ms) {
  struct timespec limit {
    ms / 1000, (ms % 1000) * 1000000L
  };
  return sys(SYS_rt_sigtimedwait, reinterpret_cast<long>(&mask), 0, ms < 0 ? 0 : reinterpret_cast<long>(&limit),
             kSigsetBytes);
}

void closeFrom(unsigned from, unsigned to, unsigned max_fd) {
  if (from > to) return;
  if (sys(SYS_close_range, from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < max_fd; fd++) sys(SYS_close, fd);
}

// Closes every descriptor but the (up to four) kept ones.
void closeAllBut(const int (&keep)[4], unsigned max_fd) {
  int k[4] = {keep[0], keep[1], keep[2], keep[3]};
  // Sorted, by hand: four values.
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++)
      if (k[j] < k[i]) {
        int t = k[i];
        k[i] = k[j];
        k[j] = t;
      }
  unsigned from = 0;
  for (int fd : k) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) closeFrom(from, static_cast<unsigned>(fd) - 1, max_fd);
    from = static_cast<unsigned>(fd) + 1;
  }
  closeFrom(from, ~0U, max_fd);
}

// Kills every process whose parent is this one: read from /proc, since
// the kernel lists a process's children nowhere cheaper on every system.
void killChildren(pid_t self) {
  int dir =
      static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    long n = sys(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2),
      // type (1), then the name.
      const char* rec = entries + at;
      unsigned short reclen = *reinterpret_cast<const unsigned short*>(rec + 16);
      const char* name = rec + 19;
      at += reclen;
      long pid = 0;
      int len = 0;
      for (; name[len] >= '0' && name[len] <= '9' && len < 12; len++) pid = pid * 10 + (name[len] - '0');
      if (len == 0 || name[len] != '\0') continue;
      char path[24];
      for (int i = 0; i < len; i++) path[i] = name[i];
      const char tail[] = "/stat";
      for (int i = 0; i < 6; i++) path[len + i] = tail[i];
      int fd = static_cast<int>(sys(SYS_openat, dir, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC));
      if (fd < 0) continue;
      char stat[512];
      long got = sys(SYS_read, fd, reinterpret_cast<long>(stat), sizeof stat);
      sys(SYS_close, fd);
      // "pid (name) S ppid ...": the name may hold anything, so the field
      // after its last ')' is the state and the next the parent.
      long close_at = -1;
      for (long i = 0; i < got; i++)
        if (stat[i] == ')') close_at = i;
      if (close_at < 0 || close_at + 4 >= got) continue;
      long ppid = 0;
      for (long i = close_at + 4; i < got && stat[i] >= '0' && stat[i] <= '9'; i++) ppid = ppid * 10 + (stat[i] - '0');
      if (ppid == self) sys(SYS_kill, pid, SIGKILL);
    }
  }
  sys(SYS_close, dir);
}

// How long the tree is given to end once it has been killed; what will
// not die by then (a process stuck in the kernel) is left.
constexpr long kEndBoundMs = 3000;

// Kills the child's group and then every process of the tree, collecting
// each as it ends, the child's status into the block.
void endTree(keeperBlock* kb, pid_t self, bool child_reaped) {
  const pid_t child = kb->child;
  if (!child_reaped) {
    // While the child is not collected, its group's id cannot name
    // another group.
    sys(SYS_kill, -child, SIGKILL);
    sys(SYS_kill, child, SIGKILL);
  }
  const long until = nowMs() + kEndBoundMs;
  for (int round = 0;; round++) {
    long got;
    for (;;) {
      int status = 0;
      got = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG | __WALL, 0);
      if (got <= 0) break;
      if (got == child) {
        kb->child_status = status;
        __atomic_store_n(&kb->have_status, 1, __ATOMIC_RELEASE);
      }
    }
    if (got < 0) return;  // no child is left
    long left = until - nowMs();
    if (left <= 0) return;
    // What the group's kill reached is usually gone at once; a process
    // that left the group is looked for among this one's children.
    if (round > 0) killChildren(self);
    waitSignal(sigBit(SIGCHLD), round == 0 ? (left < 10 ? left : 10) : (left < 100 ? left : 100));
  }
}

}  // namespace

bool KeeperSupported() { return kSupported; }

int KeeperMain(void* block) {
  auto* kb = static_cast<keeperBlock*>(block);
  auto fail = [kb](long err) {
    kb->error = static_cast<int>(-err);
    kb->outcome = keeperBlock::kFailed;
    __atomic_store_n(&kb->state, static_cast<int>(keeperBlock::kFailed), __ATOMIC_RELEASE);
    sys(SYS_futex, reinterpret_cast<long>(&kb->state), FUTEX_WAKE, 1);
    exitNow();
  };
  const pid_t self = static_cast<pid_t>(sys(SYS_getpid));
  // Told when the starting thread ends, this whole program's end included;
  // a program that ended before that was asked ends the tree before it
  // starts.
  if (long r = sys(SYS_prctl, PR_SET_PDEATHSIG, kKeeperEndSignal); r != 0) fail(r);
  if (sys(SYS_getppid) != kb->starter) fail(-ESRCH);
  if (long r = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1); r != 0) fail(r);
  // A group of its own: a kill of the program's group (its whole job, say)
  // or of the child's does not reach the keeper before it has done its part.
  if (long r = sys(SYS_setpgid, 0, 0); r != 0) fail(r);
  // Nothing of the program's stays open here: what the child is handed
  // only, until it has it.
  closeAllBut(kb->keep_fds, kb->max_fd);
  *kb->child_parent = self;
  long child = cloneVfork(kb->child_main, kb->child_arg, kb->child_stack_top);
  for (int fd : kb->keep_fds)
    if (fd >= 0) sys(SYS_close, fd);
  if (child < 0) fail(child);
  kb->child = static_cast<pid_t>(child);
  if (*kb->child_failed) {
    // The child could not exec and has ended; the starter reads why.
    sys(SYS_wait4, child, 0, __WALL, 0);
    fail(0);
  }
  kb->outcome = keeperBlock::kStarted;
  __atomic_store_n(&kb->state, static_cast<int>(keeperBlock::kStarted), __ATOMIC_RELEASE);
  sys(SYS_futex, reinterpret_cast<long>(&kb->state), FUTEX_WAKE, 1);

  // Until the child ends or the tree is to end: orphans of the tree that
  // end meanwhile are collected as they go.
  bool child_ended = false;
  while (!child_ended) {
    long sig = waitSignal(sigBit(SIGCHLD) | sigBit(kKeeperEndSignal), -1);
    if (sig == kKeeperEndSignal) break;
    for (;;) {
      siginfo_t info;
      info.si_pid = 0;
      if (sys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT | __WALL, 0) != 0 ||
          info.si_pid == 0)
        break;
      if (info.si_pid == child) {
        child_ended = true;
        break;
      }
      sys(SYS_wait4, info.si_pid, 0, __WALL, 0);
    }
  }
  endTree(kb, self, false);
  exitNow();
}

}  // namespace platform::internal
