// Child processes: argv only (no shell), an explicit environment and
// working folder, piped standard streams, every other descriptor closed in
// the child, and a process group of its own so that a kill reaches
// everything the child started in it; with die_with_parent, everything it
// started at all. The waits of ReadOutput, ReadOutputs and Wait take the
// process's interrupt requests while they wait, once
// platform::WatchInterrupts has been called (interrupt.h), so a command
// whose only long waits are these needs no watcher thread.
//
// The layer assumes the executable ignores SIGPIPE for the whole process
// (platform/process_wide.h, made at its start): writing a child's input
// into a pipe that the child has closed then fails with EPIPE rather than
// ending this process. Every child starts with SIGPIPE at its default.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

struct ProcessSpec {
  // The program: a path, or a bare name looked up in this process's PATH.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // The whole environment of the child as "KEY=VALUE" entries.
  std::vector<std::string> env;
  // Working folder; empty keeps this process's.
  std::string dir;
  // Written to the child's standard input, then closed; without it the
  // child's standard input is /dev/null. What fits into the pipe goes in at
  // start; the rest is written as the child reads it (see no_threads).
  std::optional<std::string> stdin_data;
  // When the context ends the whole process group is killed.
  base::Context ctx = base::Context::Background();
  // When set, the whole process group is killed once this moment passes,
  // and DeadlinePassed says so. With no_threads the loops of ReadOutputs
  // and Wait watch the time themselves, so a time-out costs no timer
  // thread; otherwise a context deadline (base's timer) does it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Which output streams are piped back; unpiped ones go to /dev/null.
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Sends standard error into the standard-output pipe, so both arrive
  // interleaved as the child wrote them (pipe_stderr is then ignored).
  bool stderr_to_stdout = false;
  // Off (the default): a thread of this process waits for the child, so
  // that whatever is left of its group is killed the moment it ends (a
  // grandchild holding a pipe cannot keep even a plain read of the
  // descriptor waiting), and input that does not fit into the pipe is
  // written on a thread of its own. The streams may then be read with
  // ReadOutput, one thread each, or directly.
  // On: the process costs no thread of this one. The caller reads the
  // output with ReadOutputs, which notices the child's end itself, kills
  // what is left of the group then, and writes the rest of the input as the
  // child takes it; or it reads nothing and calls Wait, which does the same
  // for the input.
  bool no_threads = false;
  // The child and every process it starts, in its group or not (a new
  // session, a daemon that double-forks), are killed (SIGKILL) when the
  // thread that called Start ends, which includes this whole process
  // ending in any way, a kill -9 among them; and so are they when the child
  // ends, and on Kill. A small keeper process of this program's stands
  // between it and the child for that (it shares this program's memory, so
  // it costs a clone, not a copy or an exec), and adopts what the child's
  // descendants leave orphaned; pid() is still the child's. Only for a
  // caller whose starting thread outlives the child: one that reads and
  // waits for it on that thread (as ReadOutputs and Wait do), the Process
  // never handed to another thread. Linux only (x86-64 and AArch64 for the
  // descendants; elsewhere the child alone); elsewhere the flag does
  // nothing.
  bool die_with_parent = false;
  // An open descriptor handed to the child, where PassedFilePath() names
  // it for the child's own use (a program to read, given as its path):
  // the child opens the very file this descriptor holds, whatever has
  // become of its name since it was opened and checked. -1: none.
  int pass_fd = -1;
};

// The path by which a child started with ProcessSpec::pass_fd opens the
// file handed to it: "/proc/self/fd/3" (Windows would hand an inherited
// handle instead).
std::string PassedFilePath();

// Wrapped by the errors of setting up the standard-stream pipes
// ("stdout pipe: ...").
extern const base::Error ErrPipeSetup;

// How long the output pipes are still waited on once the child has ended
// (a context that ends kills it). A helper that left the child's process
// group (a new session, say) can hold the pipes open for ever; after this
// grace ReadOutput takes what is already in the pipe and then reports the
// end of the stream. Nothing the child wrote is lost: it is all in the pipe
// by the time the child has ended.
inline constexpr std::chrono::milliseconds kOutputGrace{300};

// After a read that returned data, ReadOutput waits this long (cut short
// when the child ends) before it reads the stream again. A child that
// writes many small lines then has them read in batches rather than one by
// one: waking a sleeping reader for every line costs the writing child more
// than the write itself. A line that comes after a quiet spell is read at
// once.
inline constexpr std::chrono::microseconds kOutputBatchPause{1000};

// The size the output pipes are given where the system allows it (Linux's
// default limit for an unprivileged process).
inline constexpr int kOutputPipeBytes = 1 << 20;

// How the process ended.
struct ExitInfo {
  int code = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;  // the signal that killed it, or 0
};

class Process {
 public:
  // Starts the process. A program that cannot be found or executed fails
  // here, with a message that names it.
  static base::Result<std::unique_ptr<Process>> Start(ProcessSpec spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Read ends of the piped streams (-1 when not piped). The caller reads
  // them with ReadOutput until it reports their end; Process closes them
  // when destroyed.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Reads the next bytes of a piped stream (`fd` is stdout_fd() or
  // stderr_fd()) into `buf`, blocking until some arrive (after a read that
  // returned data, no sooner than kOutputBatchPause later). Returns their
  // count; 0 at the end of the stream, which is end of file or, kOutputGrace
  // after the child ended, the point where everything that was in the pipe
  // by then has been read; -1 with errno on a read failure. Each stream has
  // one reader; the two may be read on different threads.
  ssize_t ReadOutput(int fd, char* buf, size_t n);

  // Reads every piped stream on the calling thread, in one loop, until each
  // has ended as ReadOutput ends it, and meanwhile writes the input that
  // did not fit into the pipe at start (given up once the child has ended).
  // `got` receives the bytes of each read with the stream's descriptor;
  // `pass_done`, when set, is called after each pass of the loop that read
  // any, before the loop pauses kOutputBatchPause (cut short when the child
  // ends). A stream whose read fails ends there. Not to be mixed with
  // ReadOutput.
  void ReadOutputs(const std::function<void(int fd, std::string_view bytes)>& got,
                   const std::function<void()>& pass_done = {});

  // Waits for the process (writing the rest of the input, when no thread
  // does). Exit status 0 gives success; any other status gives an error
  // "exit status N" or "signal: killed" carrying ExitInfo.
  base::Status Wait();
  // The exit details once Wait has returned.
  ExitInfo exit_info() const;

  // Kills the whole process group, and the child should it have left it;
  // with die_with_parent, every process the child started.
  void Kill();

  // Whether the group was killed because the spec's deadline passed.
  bool DeadlinePassed() const;

 private:
  Process() = default;
  struct Shared;
  // Writes what it can of the input without waiting; false once there is
  // none left to write (all written, or the child wants no more).
  bool writeInput();
  void dropInput();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  // The input that did not fit into the pipe at start, and the pipe's
  // write end, when no thread writes it (no_threads).
  int in_fd_ = -1;
  std::string input_;
  size_t input_done_ = 0;
  // Per piped stream (stdout, stderr): when its reader stops waiting for
  // more, and how much of what was in the pipe then is left to read.
  struct Reader {
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    bool draining = false;
    size_t left = 0;
    bool had_data = false;  // the last read returned bytes
  };
  Reader readers_[2];
  std::shared_ptr<Shared> shared_;
};

// How StartDetached lets a program go.
struct DetachedOptions {
  // Standard output and error on /dev/null instead of this process's.
  bool quiet = false;
  // The process's collector collects the exit status (CollectWhenExited,
  // below). Off: the caller collects it, with an ExitWait or
  // WaitExited (to learn when the program ended).
  bool collect = true;
};

// Starts `program` (a path, or a bare name looked up in PATH) with `args`,
// and lets it go: it gets this process's environment, working folder,
// standard output and standard error (unless quiet), standard input from
// /dev/null, the default signal handling with nothing blocked, no other
// descriptor of this process, and a session of its own, so that it outlives
// this process and the terminal this one was started from. Returns its
// process id; a program that cannot be found or started fails here.
base::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  DetachedOptions opts = {});

// Waits until a program started by StartDetached with collect off has
// ended, and collects it.
void WaitExited(pid_t pid);

// Hands `pid`, a child of this process that nobody waits for, to the
// process's collector: one thread, started at the first call, collects
// each such child as it ends, so that none stays behind as a zombie for
// as long as this process runs. That thread is stopped and joined when the
// process exits (exit, or a return from main); children still running then
// are left to the system, as they would be anyway. (exit_wait.cc.)
void CollectWhenExited(pid_t pid);

// The process environment of this process as "KEY=VALUE" entries.
std::vector<std::string> CurrentEnviron();

// Looks a bare program name up in PATH (Go's exec.LookPath); a name with a
// '/' is returned as it is.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace platform
