#include "mcpregistry/mcpregistry.h"

namespace mcpregistry {

const base::Error ErrNoServer = base::Error::New("no such MCP server");

}  // namespace mcpregistry
