// Where Python lives on this platform.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The interpreter inside a virtual environment folder.
std::string VenvInterpreter(const std::string& venv_dir);

// Interpreter names tried, in order, when none is configured.
std::vector<std::string> PythonCandidates();

// Variables of the app's own environment that an agent process receives,
// in order, each only when set.
std::vector<std::string> AgentEnvironmentAllowList();

// Whether environment variable names compare without regard to case.
bool EnvNamesFoldCase();

}  // namespace platform
