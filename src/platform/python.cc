#include "platform/python.h"

#include "base/files.h"

namespace platform {

std::string VenvInterpreter(const std::string& venv_dir) { return base::JoinPath(venv_dir, "bin/python"); }

std::vector<std::string> PythonCandidates() { return {"python3", "python"}; }

std::vector<std::string> AgentEnvironmentAllowList() {
  // The search path, the temporary folder and the locale: what an
  // interpreter needs to start and to find its tools, and nothing that
  // names the user or reaches the network.
  return {"PATH", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL", "LC_CTYPE", "TZ"};
}

bool EnvNamesFoldCase() { return false; }

}  // namespace platform
