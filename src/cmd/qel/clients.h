// Choosing the store and the token for the command-line commands, from the
// global flags of the invocation (GlobalFlags, globals.h).
//
// The store address for commands without sign-in, in order of precedence:
// the global --url, QEL_API_URL, the saved store address, the public store.
// Signed-in commands choose the address and the token separately (see
// authTarget) and refuse to send a saved token to a store it was not saved
// for.
//
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/qel/globals.h"
#include "qel/store/store_client.h"

namespace qelcli {

// Surrounding white space trimmed, then every trailing "/" removed.
std::string normalizeURL(std::string_view url);

// The store address for commands that need no sign-in: the global --url
// normalised when that is not empty, else ServerURL of LoadOrDefault.
std::string serverURL(const GlobalFlags& globals);

// The store and token a signed-in command uses.
struct authChoice {
  std::string url;    // normalised store address
  std::string token;  // trimmed
  std::string email;  // the saved e-mail, if any
};

// 1. Load the saved configuration; none saved is no error, any other load
//    error is returned unchanged.
// 2. Address: the saved one (normalised); QEL_API_URL when not blank;
//    the global --url when not empty after normalising; else the public
//    store.
// 3. Token: the global --token (trimmed) when not empty; else QEL_TOKEN
//    (trimmed) when not blank; else the saved token (trimmed).
// 4. A token equal to the saved one is refused for any address other than
//    the saved one: "refusing to send the token saved for %s to %s — pass
//    --token (or set QEL_TOKEN) for that store".
// 5. No token at all: qel::ErrNotSignedIn.
base::Result<authChoice> authTarget(const GlobalFlags& globals);

// A store client for serverURL without a token: its requests carry no
// authorisation.
qel::Client anonClient(const GlobalFlags& globals);

// A store client with the token that authTarget chooses, for its store.
base::Result<qel::Client> authClient(const GlobalFlags& globals);

}  // namespace qelcli
