// Where Python lives on this platform.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The interpreter inside a virtual environment folder.
std::string VenvInterpreter(const std::string& venv_dir);

// Interpreter names tried, in order, when none is configured.
std::vector<std::string> PythonCandidates();

}  // namespace platform
