#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/context.h"
#include "base/text.h"
#include "cmd/qel/dispatch.h"
#include "cmd/qel/globals.h"
#include "platform/interrupt.h"
#include "qel/home/config.h"
#include "qellog/qellog.h"

namespace qelcli {

void attachParentConsole() {}

namespace {

// The path of the running executable, or "" when it cannot be found.
std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// How long a command has to wind down after Ctrl-C before the process ends
// regardless (a second Ctrl-C ends it at once).
constexpr std::chrono::milliseconds kInterruptGrace{5000};

}  // namespace

void cleanupOldBinary() {
  std::string exe = executablePath();
  if (exe.empty()) return;
  std::string old = exe + ".old";
  (void)::unlink(old.c_str());
}

int Main(int argc, char** argv) {
  // Before anything can start a thread: every command runs under the root
  // context, which the first interrupt cancels.
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  platform::WatchInterrupts([cancel] { cancel(); }, kInterruptGrace);

  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);

  attachParentConsole();
  if (auto home = qel::Home()) {
    qellog::Init(*home, debugLogging());
    if (qellog::Enabled()) {
      qellog::Printf("orvel-store {} starting (args={})", buildVersion, base::FormatList(redactedArgs(args)));
    }
  }
  cleanupOldBinary();

  int status = runArgs(root, args);
  // Only a normal end writes the log's closing line; a failed command ends
  // the process at once.
  if (status == 0) qellog::Close();
  return status;
}

}  // namespace qelcli
