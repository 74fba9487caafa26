// The registered MCP server as tool calls see it, and the one operation
// through which they load it. The registry that stores servers implements
// Source; tool calls depend on this interface only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace mcpregistry {

// Wrapped by a Source's error when no server has the label asked for, so
// that callers can tell "no such server" from a server that exists but
// cannot be loaded (a registry that cannot be read, a secret that does
// not open, a connection that must be made again).
extern const base::Error ErrNoServer;

// Wrapped by a Source's error when the registry itself cannot be read or
// parsed: no label can be looked up until the user mends or removes it.
// Its text says which file and what to do, and callers pass it on as it
// is, for every server asked for.
extern const base::Error ErrRegistryDamaged;

// A registered server with its credentials opened.
struct Server {
  std::string ServerID;
  std::string TenantID;
  std::string Label;
  std::string BaseURL;
  std::string Transport;
  std::string CallPath;
  std::string AuthKind;        // "none", "bearer" or "header"
  std::string AuthHeaderName;  // the header that carries Secret, with "header"
  std::string EncryptionKeyID;
  std::string Status;
  std::string Secret;      // opened
  std::string AuthState;   // "", "required", "authorized" or "discovery_failed"
  std::string OAuthToken;  // the current access token, opened; empty unless connected
  base::SysTime CreatedAt{};
  base::SysTime UpdatedAt{};
  std::optional<base::SysTime> RotatedAt;
  std::optional<base::SysTime> LastUsedAt;
};

class Source {
 public:
  virtual ~Source() = default;
  // The server of `tenant` whose label equals `label` in any letter case.
  // A missing label fails with an error that wraps ErrNoServer; every
  // other failure says its own cause. Called from any thread.
  virtual base::Result<Server> LoadDecryptedByTenantLabel(const base::Context& ctx, std::string_view tenant,
                                                          std::string_view label) const = 0;
};

}  // namespace mcpregistry
