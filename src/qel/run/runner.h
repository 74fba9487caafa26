// Running one agent on this machine: an installed agent by reference, or
// an agent folder under development.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agentspec/agentspec.h"
#include "base/context.h"
#include "base/error.h"
#include "qel/run/run_options.h"
#include "qel/run/tool_dispatcher.h"

namespace qel {

inline constexpr long long kDefaultRunTimeoutMs = 1800000;
inline constexpr long long kMaxAttachmentBytes = 5242880;

// What a run calls out to beyond this library. Run and RunFolder (qel/qel.h)
// fill it with the real implementations; tests hand in their own.
struct runDeps {
  // Started for each run; none means the run gets no tool dispatcher.
  std::shared_ptr<const toolDispatcher> tools;
};

// Runs an installed agent (Run without the assembled dependencies).
base::Result<RunResult> runInstalled(const runDeps& deps, const base::Context& ctx, const std::string& ref,
                                     const RunOptions& opts);
// Runs an agent folder (RunFolder without the assembled dependencies).
base::Result<RunResult> runFolder(const runDeps& deps, const base::Context& ctx, const std::string& dir,
                                  const RunOptions& opts);
// True when the trimmed path is not blank and holds an "agent.yaml" that
// is not a folder.
using agentspec::IsAgentFolder;

// Prepares the interpreter, stages the files and the wrapper in a fresh run
// folder, runs the process and maps its outcome.
base::Result<RunResult> executeLocal(const runDeps& deps, const base::Context& ctx, const std::string& work_dir,
                                     const std::map<std::string, std::string>& files, const std::string& entry,
                                     const RunOptions& opts);

// A step config {"files": {name: text, ...}} for the agent's files.
base::Json stepConfigOf(const std::map<std::string, std::string>& files);

// The work folder of an agent folder under "dev" in the home folder.
base::Result<std::string> devWorkDir(const std::string& dir);

// The bindings with each attachment's content added.
base::Result<std::map<std::string, std::string>> bindingsWithAttachments(
    const std::map<std::string, std::string>& vars, const std::map<std::string, std::string>& files);

}  // namespace qel
