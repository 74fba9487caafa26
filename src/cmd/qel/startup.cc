#include <chrono>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "cmd/qel/dispatch.h"
#include "cmd/qel/globals.h"
#include "platform/console.h"
#include "platform/executable.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/process_wide.h"
#include "qel/home/config.h"
#include "qel/update/update.h"
#include "qellog/qellog.h"

namespace qelcli {

namespace {

// How long a command has to wind down after Ctrl-C before the process ends
// regardless (a second Ctrl-C ends it at once).
constexpr std::chrono::milliseconds kInterruptGrace{5000};

}  // namespace

int Main(int argc, char** argv) {
  // First of all, before anything opens a file or a pipe that could take
  // the number of a closed standard stream.
  platform::AttachParentConsole();
  // What the libraries assume of the whole process (SIGPIPE ignored, the
  // open-file limit raised), before anything starts a thread or a child.
  platform::SettleProcessWide();
  // The executable's path, taken before anything can rename the file (an
  // update moves it to ".old"); every later ask gets this same path.
  (void)platform::ExecutablePath();
  // A relative temporary folder means the one under the folder the
  // program started in, also for agents that run in folders of their own.
  platform::SettleTempDir();
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);

  // Before anything can start a thread: every command runs under the root
  // context, which the first interrupt cancels where the command watches
  // for them.
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  if (auto watch = interruptWatchFor(args); watch != interruptWatch::kNone) {
    platform::WatchInterrupts([cancel] { cancel(); }, kInterruptGrace);
    if (watch == interruptWatch::kThread) platform::WatchInterruptsOnThread();
  }

  if (auto home = qel::Home()) {
    qellog::Init(*home, debugLogging());
    if (qellog::Enabled()) {
      qellog::Printf("orvel-store {} starting (args={})", buildVersion, base::FormatList(redactedArgs(args)));
    }
  }
  qel::CleanupOldBinary();

  int status = runArgs(root, args);
  // Only a normal end writes the log's closing line; a failed command ends
  // the process at once.
  if (status == 0) qellog::Close();
  return status;
}

}  // namespace qelcli
