// The interpreter an agent runs in: a virtual environment per work folder
// with the agent's requirements installed when they change, or the base
// interpreter when dependencies are skipped; and the agent's environment.
// Used by the runner only (executeLocal).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/filelock.h"

namespace qel {

struct RunOptions;

// The base interpreter: the run's Python option, else QEL_PYTHON, else the
// first candidate found on the search path.
std::string basePython(const RunOptions& opts);

// The work folder of a run is gone (renamed away or removed) once the run
// holds the folder's provisioning lock, or before it could take it.
extern const base::Error ErrWorkFolderRemoved;

// Prepares the interpreter for a run in `work_dir`, which must exist (else
// ErrWorkFolderRemoved), and returns its path.
// When it must make the virtual environment or install requirements, it
// first sends the run's event callback a progress event: stage "preparing
// the environment", then "installing requirements" followed by a stage per
// package pip takes up (pipStage), and "environment ready" once done; an
// environment that is ready sends none.
// With `start_lock`, the work folder's provisioning lock, which a removal of
// the folder takes, is handed back in it, held shared, for the caller to
// keep until its interpreter has started (none where the folder takes no
// lock file, or without an environment).
base::Result<std::string> ensureInterpreter(const base::Context& ctx, const std::string& work_dir,
                                            const std::map<std::string, std::string>& files, const RunOptions& opts,
                                            std::optional<base::FileLock>* start_lock = nullptr);

// Runs a provisioning command with the app's environment, handing each
// line of its combined output to `onLine` as it comes. The command and
// everything it starts end when it ends, and when the calling thread or
// this program ends, a killed one included. On failure the
// error carries that output (its first 2048 bytes) after the exit; when
// the output has lines that begin "ERROR:" (pip's own mark), the last of
// them leads the text.
base::Status runProvision(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const std::function<void(std::string_view line)>& onLine = {});

// The stage to show for one line of pip's output: "installing
// requirements: " and the package it takes up ("Collecting requests",
// "Processing /x/pkg-1.0-py3-none-any.whl", "Installing collected
// packages: a, b"), or "" for any other line. The name is cut at 80 bytes.
std::string pipStage(std::string_view line);

// The agent process's environment.
std::vector<std::string> runEnv(const std::map<std::string, std::string>& vars);

// Appends entries to an environment; an entry replaces an earlier one of
// the same name.
void mergeEnv(std::vector<std::string>& env, const std::vector<std::string>& more);

std::string requirementsHash(std::string_view text);
// True when a requirements text names no requirement: every line is blank
// or a comment (its first character that is not white space is "#").
bool requirementsNameNothing(std::string_view text);
bool fileExists(const std::string& path);

// The interpreter inside a work folder's virtual environment.
std::string venvPython(const std::string& work_dir);

}  // namespace qel
