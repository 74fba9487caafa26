// libyaml, opened when the first agent.yaml is read rather than at program
// start: the commands that never read one (version, help ...) do not load
// it. The reader calls the functions of <yaml.h> as usual; the program
// links none of them from the library: the functions below, under the same
// names and with the header's own declarations, forward each call to the
// library opened by name on first use. A function the package starts to
// use goes into the list (the linker names any that is missing).
#include <yaml.h>

#include "agentspec/internal.h"
#include "platform/shared_library.h"

namespace agentspec {

namespace {

// The list is laid out by hand, as a table.
// clang-format off
#define ORVEL_YAML_FUNCTIONS(X) \
  X(yaml_event_delete) X(yaml_parser_delete) X(yaml_parser_initialize) X(yaml_parser_parse) \
  X(yaml_parser_set_input_string)
// clang-format on

struct YamlApi {
#define X(name) decltype(&::name) name;
  ORVEL_YAML_FUNCTIONS(X)
#undef X
};

base::Status bindAll(const platform::SharedLibrary& lib, YamlApi& api) {
#define X(name) ORVEL_TRY(lib.Bind(api.name, #name));
  ORVEL_YAML_FUNCTIONS(X)
#undef X
  return {};
}

platform::LazyTable<YamlApi>& table() {
  static platform::LazyTable<YamlApi> t(kYamlLibrary, "libyaml", bindAll);
  return t;
}

// The table for one call. ReadYamlDocument asks loadYaml first.
const YamlApi& yaml() { return table().Get(); }

}  // namespace

base::Status loadYaml() { return table().Load(); }

}  // namespace agentspec

using agentspec::yaml;

extern "C" {

void yaml_event_delete(yaml_event_t* event) { yaml().yaml_event_delete(event); }
void yaml_parser_delete(yaml_parser_t* parser) { yaml().yaml_parser_delete(parser); }
int yaml_parser_initialize(yaml_parser_t* parser) { return yaml().yaml_parser_initialize(parser); }
int yaml_parser_parse(yaml_parser_t* parser, yaml_event_t* event) { return yaml().yaml_parser_parse(parser, event); }
void yaml_parser_set_input_string(yaml_parser_t* parser, const unsigned char* input, size_t size) {
  yaml().yaml_parser_set_input_string(parser, input, size);
}

}  // extern "C"
