#include "platform/python.h"

#include "base/files.h"

namespace platform {

std::string VenvInterpreter(const std::string& venv_dir) { return base::JoinPath(venv_dir, "bin/python"); }

std::vector<std::string> PythonCandidates() { return {"python3", "python"}; }

}  // namespace platform
