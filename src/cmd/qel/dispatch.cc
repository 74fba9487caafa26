/*
 * Turns an argument list into one command run and an exit status. The arguments pass through
 * stripLeadingGlobals, the first word left is looked up in a static table, and report turns the
 * Status that comes back into 0, 1 or 2. interruptWatchFor makes the same split and lookup without
 * running anything, so both roads must keep agreeing on which word names the command.
 */
#include "cmd/qel/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/text.h"
#include "cli/outside_text.h"
#include "cli/prompt.h"
#include "cmd/qel/globals.h"
#include "cmd/qel/usage.h"

namespace qelcli {

const base::Error errUnknownCommand = base::Error::New("unknown command");

// The first call builds the table and later calls return the same object. Rows without a fourth
// field take kThread from commandWord's default.
const std::vector<commandWord>& commandTable() {
  static const std::vector<commandWord> table = {
      {"help", "help", nullptr, interruptWatch::kNone},
      {"-h", "help", nullptr, interruptWatch::kNone},
      {"--help", "help", nullptr, interruptWatch::kNone},
      {"version", "version", nullptr, interruptWatch::kNone},
      {"-v", "version", nullptr, interruptWatch::kNone},
      {"--version", "version", nullptr, interruptWatch::kNone},
      {"app", "app", cmdApp},
      {"console", "console", cmdConsole},
      {"search", "search", cmdSearch},
      {"install", "install", cmdInstall},
      {"get", "install", cmdInstall},
      {"list", "list", cmdList},
      {"ls", "list", cmdList},
      {"remove", "remove", cmdRemove},
      {"rm", "remove", cmdRemove},
      {"run", "run", cmdRun, interruptWatch::kPolled},
      {"run-flow", "run-flow", cmdRunFlow},
      {"shared", "shared", cmdShared},
      {"master", "master", cmdMaster},
      {"update", "update", cmdUpdate},
      {"uninstall", "uninstall", cmdUninstall},
      {"login", "login", cmdLogin},
      {"logout", "logout", cmdLogout},
      {"whoami", "whoami", cmdWhoami},
      {"new", "new", cmdNew},
      {"push", "push", cmdPush},
      {"releases", "releases", cmdReleases},
      {"builds", "releases", cmdReleases},
  };
  return table;
}

interruptWatch interruptWatchFor(const std::vector<std::string>& args) {
  if (args.empty()) return interruptWatch::kThread;
  auto split = stripLeadingGlobals(args);
  // The failed split is tested first, because `rest` can be read only from a split that succeeded.
  if (!split || split->rest.empty()) return interruptWatch::kNone;
  for (const commandWord& entry : commandTable()) {
    if (entry.word == split->rest.front()) return entry.watch;
  }
  return interruptWatch::kNone;
}

base::Status dispatch(std::string_view word, const Invocation& inv) {
  for (const commandWord& entry : commandTable()) {
    if (entry.word != word) continue;
    // Comparing the canonical word lets one test cover "-h" and "--help" too. The help and version
    // rows hold a null `fn`, so both tests must stay ahead of the call below.
    if (entry.canonical == "help") {
      std::fputs(usageText().c_str(), inv.out);
      return {};
    }
    if (entry.canonical == "version") {
      fmt::print(inv.out, "orvel {}\n", buildVersion);
      return {};
    }
    return entry.fn(inv);
  }
  return base::Fail(errUnknownCommand);
}

namespace {

int runArgsUnguarded(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The order of the tests decides: a command that succeeds gives 0 even when `ctx` is done, and an
// unknown word still gives 2 with the usage text. `word` is printed only in that second case, so
// callers without one pass "".
int report(const base::Context& ctx, const base::Status& status, std::string_view word, std::FILE* err) {
  if (status) return 0;
  if (status.error().Is(errUnknownCommand)) {
    fmt::print(err, "orvel: unknown command {}\n\n", base::Quote(word));
    std::fputs(usageText().c_str(), err);
    return 2;
  }
  // A command that fails once Ctrl-C (or a termination request) came was
  // stopped by the person, whatever the cancellation cut short (a
  // download, a store call, a run, a prompt): said in their words, not in
  // the cancellation's.
  if (ctx.Done()) {
    fmt::print(err, "Error: interrupted\n");
    return 1;
  }
  // The text may quote a store, an agent or a model; an agent's traceback
  // that ends with its own line break gets no second one.
  fmt::print(err, "Error: {}\n", cli::visible(base::TrimRightChars(status.error().message(), "\r\n")));
  return 1;
}

}  // namespace

int runArgs(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  int status;
  try {
    status = runArgsUnguarded(ctx, args, out, err);
  } catch (const std::exception& e) {
    // A command that throws still ends as a failed command, not an abort.
    std::fflush(out);
    // `out` is flushed first so that, where both streams lead to one place, the command's own
    // output comes before its error. An exception bypasses report, so its text is shown even when
    // `ctx` is done.
    fmt::print(err, "Error: {}\n", cli::visible(e.what()));
    status = 1;
  }
  std::fflush(out);
  std::fflush(err);
  return status;
}

namespace {

int runArgsUnguarded(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  int status;
  if (args.empty()) {
    // App mode skips the table and dispatch: cmdApp gets no arguments and default globals.
    status = report(ctx, cmdApp(Invocation{ctx, {}, cli::promptReader(), out, err, {}}), "", err);
  } else if (auto split = stripLeadingGlobals(args); !split) {
    status = report(ctx, base::Fail(split.error()), "", err);
  } else if (split->rest.empty()) {
    std::fputs(usageText().c_str(), out);
    status = 0;
  } else {
    const std::string word = split->rest.front();
    // For `--token t run x`, `word` is "run", the arguments are {"x"} and the globals carry "t".
    const Invocation inv{ctx,
                         std::vector<std::string>(split->rest.begin() + 1, split->rest.end()),
                         cli::promptReader(),
                         out,
                         err,
                         std::move(split->globals)};
    status = report(ctx, dispatch(word, inv), word, err);
  }
  return status;
}

}  // namespace

}  // namespace qelcli
