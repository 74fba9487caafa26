// libyaml carried inside the executable: the orvel program links the
// library's static archive and this file in place of yaml_lazy.cc, so that
// a run that reads agent.yaml does not open and relocate the shared library
// first. Nothing is opened: the library's own functions are there.
#include "agentspec/internal.h"

namespace agentspec {

base::Status loadYaml() { return {}; }

}  // namespace agentspec
