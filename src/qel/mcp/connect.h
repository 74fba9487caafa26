// Connecting a registered MCP server to the user's account with OAuth:
// the browser is sent to the link that MCPConnectStart returns, the
// authorization server sends it back to the console's callback, which
// calls MCPConnectComplete; MCPDisconnect forgets the tokens.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qel {

// The state names no attempt this program has pending (never started,
// used already, or forgotten with a restart): "qel: this authorization
// link is no longer valid — start again".
extern const base::Error ErrUnknownAttempt;

// Discovers where the server's account is authorized, registers this
// program there when the row holds no client id yet, remembers the attempt
// for 10 minutes, marks the row "required" and returns the authorization
// URL. `redirectURI` is the console's callback on its own listen address.
base::Result<std::string> MCPConnectStart(const base::Context& ctx, std::string_view label,
                                          std::string_view redirectURI);

// Exchanges the code of the attempt made under `state` for tokens, stores
// them sealed and returns the server's label. An attempt is used once; a
// state that names none fails with ErrUnknownAttempt.
base::Result<std::string> MCPConnectComplete(const base::Context& ctx, std::string_view state, std::string_view code);

// The authorization server refused the attempt made under `state`: the
// attempt is dropped and the server's label returned, so that only a
// refusal of an attempt this program started is reported. An unknown or
// expired state fails as MCPConnectComplete does (ErrUnknownAttempt for a
// state that names no attempt).
base::Result<std::string> MCPConnectRefused(std::string_view state);

// Clears the row's tokens, expiry and last error and sets it "required";
// the endpoints and the client id stay for the next connection.
base::Status MCPDisconnect(std::string_view label);

}  // namespace qel
