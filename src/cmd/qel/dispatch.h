// The process entry: start-up, the command table and the exit status.
//
// Exit statuses: 0 for success (also help, version and global flags
// alone); 1 with "Error: %v" on standard error for a failed command, a bad
// global flag or a failed app mode; 2 for an unknown command word, with
// "orvel: unknown command %q", a blank line and the usage text on standard
// error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/qel/commands.h"

namespace qelcli {

// Returned by dispatch for a word it does not know; text "unknown command".
extern const base::Error errUnknownCommand;

// How a command takes Ctrl-C and termination requests, which Main sets up
// before it runs (platform/interrupt.h).
enum class interruptWatch {
  // Not at all: the signals end it as they end any program, which leaves
  // nothing half done for a command that only prints.
  kNone,
  // Through the waits of its child processes, on its own thread; a
  // command of this kind starts the watcher thread itself before it waits
  // anywhere else (run: its prompt, a provisioning lock, a standard input
  // that is not a file).
  kPolled,
  // On a watcher thread of its own, as a command that waits on the
  // network, a server or the person does.
  kThread,
};

// One word of the command table and the function it runs. The help and
// version words have no function: dispatch answers them itself.
struct commandWord {
  std::string_view word;
  std::string_view canonical;  // the word the command's flag set is named after
  CommandFunc fn;
  interruptWatch watch = interruptWatch::kThread;
};

// How the command that `args` (the arguments after the program name) name
// takes interrupt requests: its word's, found as runArgs finds it; app
// mode's for no arguments; none for the usage text, a bad global flag and
// an unknown word.
interruptWatch interruptWatchFor(const std::vector<std::string>& args);

// Every word and alias, matched exactly and case-sensitively.
const std::vector<commandWord>& commandTable();

// Runs the command for `word` with `inv`, whose args are the arguments
// after the word. The help words print the usage text on `inv.out`, the
// version words "orvel <version>".
base::Status dispatch(std::string_view word, const Invocation& inv);

// Start-up steps after the log: app mode for no arguments, the global
// flags, the usage text for global flags alone, dispatch; prints the
// outcome as described above and returns the exit status. `args` are the
// arguments after the program name. The command's invocation carries
// `ctx`, the global flags, `out` and `err`, and promptReader() as its
// prompt input.
int runArgs(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out = stdout,
            std::FILE* err = stderr);

// The whole start-up road of the executable: terminal attach, the root
// context and the command's interrupt watch (interruptWatchFor), home
// folder and debug log, removal of a replaced executable, then runArgs
// with the root context. For a command that watches them, the root
// context is cancelled by the first Ctrl-C (SIGINT) or termination request
// (SIGTERM); the command then has a few seconds to clean up and return
// before the process ends regardless. The log is closed only when the
// status is 0.
int Main(int argc, char** argv);

}  // namespace qelcli
