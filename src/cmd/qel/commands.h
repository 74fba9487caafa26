// The command functions, one per canonical command word.
//
// How to add a command: write its function, with exactly the signature
// declared below, in a file of its own in this folder (run_cmd.cc for
// cmdRun and cmdRunFlow, store_cmds.cc for search/install/list/remove/
// shared, and so on), and delete that function's placeholder line from
// pending.cc. The dispatch table (dispatch.cc) already maps every word and
// alias to these names, so it needs no change; a function defined twice
// (new file and placeholder) fails at link time.
//
// Conventions for a command function:
//   - `args` are the arguments after the command word.
//   - `ctx` is the process's root context (dispatch.h): it ends at the
//     first Ctrl-C or termination request. Hand it to every run, request
//     and server the command starts, and return soon after it ends, with
//     ctx.Err() when that is why the command stopped; the process ends
//     regardless a few seconds later.
//   - Make one FlagSet named after the canonical word ("list" also for
//     "ls") and parse with fs.Parse (flags only, positionals ignored),
//     parseFlagsAroundArg or parseFlagsCollectingArgs (cli/flags.h).
//   - Print results on standard output, live output, notices, prompts and
//     per-item failure lines on standard error; return the failure and do
//     not print it: main prints it once as "Error: %v" and exits 1.
//   - Read interactive answers through promptReader() / ask() (cli/prompt.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelcli {

using CommandFunc = base::Status (*)(const base::Context& ctx, const std::vector<std::string>& args);

base::Status cmdApp(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdConsole(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdSearch(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdInstall(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdList(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdRemove(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdRun(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdRunFlow(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdShared(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdMaster(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdUpdate(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdUninstall(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdLogin(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdLogout(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdWhoami(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdNew(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdPush(const base::Context& ctx, const std::vector<std::string>& args);
base::Status cmdReleases(const base::Context& ctx, const std::vector<std::string>& args);

// The failure of a command that this build does not carry yet:
// "orvel <word> is not available yet in this build".
base::Error notAvailable(std::string_view word);

}  // namespace qelcli
