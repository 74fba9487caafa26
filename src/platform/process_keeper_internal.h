// The keeper of a process tree: a small process of this program's, between
// it and a child started with die_with_parent, that takes in whatever the
// child's descendants leave orphaned (it is their child subreaper) and
// kills all of them when the child ends, when asked to, or when the thread
// that started it ends, this whole program's end by SIGKILL included. Used
// by Process only.
//
// The keeper shares this program's memory (no copy, no exec: its cost is a
// clone, a few system calls and a small stack), so its code touches nothing
// but its block and its own stack, and makes its system calls itself: no
// errno, no lock, no allocation, no sanitizer hook, since all of those
// belong to the program's threads that run beside it. It has no descriptor
// of the program's once the child has started, every signal blocked, and a
// process group of its own (the child has another).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace platform::internal {

// Sent to the keeper to end the tree now; also what the keeper gets when
// the starting thread ends.
inline constexpr int kKeeperEndSignal = SIGUSR1;

// Where the keeper's block and stacks live: one private mapping, made by
// the starter and unmapped only once the keeper has been collected.
inline constexpr size_t kKeeperStackBytes = 64 << 10;
inline constexpr size_t kKeeperRegionBytes = 4096 + 2 * kKeeperStackBytes;

struct keeperBlock {
  enum State : int { kEnded = 0, kPending = 1, kStarted = 2, kFailed = 3 };
  // Filled by the starter.
  int (*child_main)(void*) = nullptr;  // runs in the child, on its own stack, up to the exec
  void* child_arg = nullptr;
  char* child_stack_top = nullptr;
  // Set by child_main when it could not exec (then the child has exited).
  volatile int* child_failed = nullptr;
  // Where child_main finds the pid of its parent (the keeper), written
  // before the child starts.
  pid_t* child_parent = nullptr;
  pid_t starter = -1;  // this program's pid
  // What the child is handed: its standard streams (each 3 or above) and
  // the descriptor it is passed, or -1.
  int keep_fds[4] = {-1, -1, -1, -1};
  unsigned max_fd = 1024;  // where closing descriptors one by one stops

  // Written by the keeper. `state` leaves kPending once the child has
  // started or could not start; the kernel sets it to kEnded (and wakes
  // whoever waits on it) when the keeper ends, a keeper killed before it
  // could say so included, and so also once a child that started has
  // ended: `outcome` keeps kStarted or kFailed for good.
  volatile int state = kPending;
  volatile int outcome = kPending;
  volatile int error = 0;  // the keeper's own failure (errno), with kFailed
  volatile pid_t child = -1;
  // The child's wait status, once the keeper has collected it.
  volatile int child_status = 0;
  volatile int have_status = 0;
};

// Whether this build can start a keeper (it makes its system calls itself,
// which is written for x86-64 and AArch64).
bool KeeperSupported();

// The keeper's entry (the function handed to clone with CLONE_VM), with a
// keeperBlock. Never returns.
int KeeperMain(void* block);

}  // namespace platform::internal
