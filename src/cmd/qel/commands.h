// The command functions, one per canonical command word.
//
// Each function, with exactly the signature declared below, lives in a
// file of its own topic in this folder (run_cmd.cc for cmdRun and
// cmdRunFlow, store_cmds.cc for search/install/list/remove/shared, and so
// on). The dispatch table (dispatch.cc) maps every word and alias to these
// names.
//
// Conventions for a command function (it gets one Invocation, below):
//   - `inv.args` are the arguments after the command word.
//   - `inv.ctx` is the process's root context (dispatch.h): it ends at the
//     first Ctrl-C or termination request. Hand it to every run, request
//     and server the command starts, and return soon after it ends, with
//     ctx.Err() when that is why the command stopped; the process ends
//     regardless a few seconds later.
//   - Make one cli::FlagSet named after the canonical word ("list" also
//     for "ls") and parse with fs.Parse (flags only, positionals ignored),
//     cli::parseFlagsAroundArg or cli::parseFlagsCollectingArgs
//     (cli/flags.h).
//   - Print results on `inv.out`, live output, notices, prompts and
//     per-item failure lines on `inv.err`; return the failure and do not
//     print it: main prints it once as "Error: %v" and exits 1. Write
//     through these two, not to stdout / stderr, so that a caller can give
//     each command streams of its own (the flag set's problem lines and
//     listing are the exception: they go to standard error).
//   - Read interactive answers from `inv.in` (cli::ask, cli/prompt.h).
//   - Choose the store through the clients of clients.h with
//     `inv.globals`; there is no process-wide store address or token.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/prompt.h"
#include "cmd/qel/globals.h"

namespace qelcli {

// One run of one command: what it works on and where it talks. The caller
// owns everything the record refers to and keeps it alive until the
// command returns; the command neither closes the streams nor keeps them.
struct Invocation {
  const base::Context& ctx;       // cancelled by Ctrl-C / termination (dispatch.h)
  std::vector<std::string> args;  // the arguments after the command word
  cli::lineReader& in;            // the prompt input
  std::FILE* out;                 // results, lists and tables
  std::FILE* err;                 // live output, notices, prompts, item failures
  GlobalFlags globals;            // the global flags before the command word
};

using CommandFunc = base::Status (*)(const Invocation& inv);

base::Status cmdApp(const Invocation& inv);
base::Status cmdConsole(const Invocation& inv);
base::Status cmdSearch(const Invocation& inv);
base::Status cmdInstall(const Invocation& inv);
base::Status cmdList(const Invocation& inv);
base::Status cmdRemove(const Invocation& inv);
base::Status cmdRun(const Invocation& inv);
base::Status cmdRunFlow(const Invocation& inv);
base::Status cmdShared(const Invocation& inv);
base::Status cmdMaster(const Invocation& inv);
base::Status cmdUpdate(const Invocation& inv);
base::Status cmdUninstall(const Invocation& inv);
base::Status cmdLogin(const Invocation& inv);
base::Status cmdLogout(const Invocation& inv);
base::Status cmdWhoami(const Invocation& inv);
base::Status cmdNew(const Invocation& inv);
base::Status cmdPush(const Invocation& inv);
base::Status cmdReleases(const Invocation& inv);

}  // namespace qelcli
