// Model endpoints from the vault, as the environment variables of the
// OpenAI client convention ("OPENAI_BASE_URL", "OPENAI_API_KEY" and a model
// variable), and the probe that tests a local model server.
//
// Every selection reads vault.json afresh (under the vault lock), so a
// change in the vault takes effect with the next model call or run. Every
// map returned is the caller's. Errors: those of reading the vault and its
// key (vault.h), "qel: vault endpoint %q is corrupt: %w" and "qel: decrypt
// vault endpoint %q: %w" (%q the entry's label).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qel {

// The variables every agent run receives: each registered endpoint not
// reserved for a media purpose (stt, tts, image, embedding), its base URL
// under its base-URL variable and its secret under its API-key variable.
// Of two endpoints with one variable, the one for "chat" wins over "any".
// Cloud keys are never part of it, and no model variable is written.
base::Result<std::map<std::string, std::string>> VaultRunEnv();

// The variables of the one source chosen for `purpose` (any case, blanks
// around it allowed; "qel: %q is not a known purpose" otherwise): the best
// endpoint for it, else the best cloud key whose provider has a base URL.
// "OPENAI_BASE_URL", "OPENAI_API_KEY" when the secret is not empty, and the
// purpose's model variable when there is a model. When nothing fits, the
// result of VaultRunEnv, whatever the purpose.
base::Result<std::map<std::string, std::string>> VaultEnvForPurpose(std::string_view purpose);

// With `single`, the variables of the one source chosen for `purpose`
// (already normalised, as VaultEnvForPurpose does it), without that
// fallback: an empty map when nothing fits (the media converters select
// this way). Without `single`, the run environment, in which an endpoint
// for exactly `purpose` keeps its variable against later ones. Errors:
// those above.
base::Result<std::map<std::string, std::string>> vaultEndpointEnv(std::string_view purpose, bool single);

// Asks the OpenAI-compatible server at `base_url` for its models: GET
// "<base_url without trailing "/">/models", with "Authorization: Bearer
// <key>" when `api_key` is not blank, 8 seconds in all, at most 1 MiB of
// reply read. Returns the trimmed, non-empty "id" values of "data" in reply
// order; a reply that is not that JSON gives no ids and no error. Errors:
// those of the URL check of VaultAddEndpoint, "qel: couldn't reach %s — is
// your local model server running? (%w)", "qel: %s returned %s" (the probe
// URL and the status, e.g. "404 Not Found").
base::Result<std::vector<std::string>> PingLocalModel(const base::Context& ctx, std::string_view base_url,
                                                      std::string_view api_key);

}  // namespace qel
