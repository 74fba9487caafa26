/*
 * Defines the errors that let callers tell why a server lookup failed.
 */
#include "mcpregistry/mcpregistry.h"

namespace mcpregistry {

const base::Error ErrNoServer = base::Error::New("no such MCP server");
const base::Error ErrRegistryDamaged = base::Error::New("the MCP server registry is damaged");

}  // namespace mcpregistry
