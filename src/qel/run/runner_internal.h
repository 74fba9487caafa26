// Helpers shared by the runner files (and their tests).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qel/run/run_options.h"
#include "qel/run/runner.h"

namespace qel {

// A run folder is a new folder in the system's temporary folder whose
// name is this followed by a number.
inline constexpr std::string_view kRunDirPrefix = "qel-run-";

// Prepares the interpreter, stages the files and the wrapper in a fresh run
// folder, runs the process and maps its outcome.
base::Result<RunResult> executeLocal(const runDeps& deps, const base::Context& ctx, const std::string& work_dir,
                                     const std::map<std::string, std::string>& files, const std::string& entry,
                                     const RunOptions& opts);

// A step config {"files": {name: text, ...}} for the agent's files.
base::Json stepConfigOf(const std::map<std::string, std::string>& files);

// The work folder of an agent folder under "dev" in the home folder.
base::Result<std::string> devWorkDir(const std::string& dir);

// The bindings with each attachment's content added: text (valid UTF-8
// without NUL bytes) as it is, anything else as a data URI of its media
// type in `types` (else "application/octet-stream").
base::Result<std::map<std::string, std::string>> bindingsWithAttachments(
    const std::map<std::string, std::string>& vars, const std::map<std::string, std::string>& files,
    const std::map<std::string, std::string>& types = {});

// The attachment's content as the agent receives it (see above).
std::string attachmentBinding(std::string data, std::string_view media_type);

}  // namespace qel
