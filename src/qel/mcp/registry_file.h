// mcp-servers.json as stored, its lock, and the registry's add with its
// checks, for the code that changes rows beside the registry's own
// operations (the OAuth connection, credential sync). Rows returned are
// the caller's; their secrets and tokens stay sealed (openMCPSecret opens
// a row's secret).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "qel/home/home_file.h"

namespace qel {

// One element of "servers"; fields in written order. Every field but
// Label, BaseURL and CreatedAt is left out when empty.
struct storedMCPServer {
  std::string Label;                 // "label", stored trimmed
  std::string BaseURL;               // "base_url", without a trailing "/"
  std::string Transport;             // "transport", never written here ("http" when blank)
  std::string CallPath;              // "call_path"
  std::string AuthKind;              // "auth_kind"
  std::string AuthHeaderName;        // "auth_header_name"
  std::string Nonce;                 // "nonce": standard Base64 of the secret's nonce
  std::string Ciphertext;            // "ciphertext": standard Base64 of the sealed secret
  base::SysTime CreatedAt{};         // "created_at": RFC 3339 in UTC
  std::string AuthState;             // "auth_state": "", "required", "authorized", "discovery_failed"
  std::string OAuthIssuer;           // "oauth_issuer"
  std::string OAuthAuthorizeURL;     // "oauth_authorize_url"
  std::string OAuthTokenURL;         // "oauth_token_url"
  std::string OAuthRegistrationURL;  // "oauth_registration_url"
  std::string OAuthScope;            // "oauth_scope"
  std::string OAuthClientID;         // "oauth_client_id"
  std::string OAuthAccess;           // "oauth_access": sealed access token
  std::string OAuthAccessNonce;      // "oauth_access_nonce"
  std::string OAuthRefresh;          // "oauth_refresh": sealed refresh token
  std::string OAuthRefreshNonce;     // "oauth_refresh_nonce"
  std::string OAuthExpiresAt;        // "oauth_expires_at": RFC 3339 with the local offset
  std::string OAuthLastError;        // "oauth_last_error"
};
base::Status decodeJSON(const base::OrderedJson& v, storedMCPServer& out);
base::OrderedJson ToJson(const storedMCPServer& in);

// Held from the read of mcp-servers.json to its write, by every reader and
// every read-change-write cycle: a mutex for the threads of this process
// and, for other processes, a flock on ".mcp-servers.lock" in the home
// folder. Never held across a network request. Error: "qel: lock mcp
// registry: %w".
class mcpFileLock {
 public:
  // kRead takes the flock only once the lock file exists (a reader never
  // makes a file); kChange whenever the home folder exists; kCreate makes
  // the folder first (LockedHomeFile::Lock).
  using Mode = LockedHomeFile::Mode;
  static base::Result<mcpFileLock> Acquire(Mode mode);

 private:
  explicit mcpFileLock(base::FileLock lock) : lock_(std::move(lock)) {}
  base::FileLock lock_;
};

// The rows in file order; none when the file does not exist. A file that
// cannot be read (a folder in its place, past the size limit, unreadable)
// or is not the registry's JSON object (empty, cut short, garbage, an
// array) fails with "qel: mcp-servers.json is damaged (%s): fix it or
// remove it", the cause cut at 200 bytes, wrapping
// mcpregistry::ErrRegistryDamaged; Home's error passes through. The caller
// holds mcpFileLock.
base::Result<std::vector<storedMCPServer>> readMCPFile();
// Writes the whole file: two-space indent, no trailing newline, 0600,
// replaced atomically; the folder made 0700 when missing. Errors: "qel:
// create config dir: %w", "qel: encode mcp registry: %w", "qel: write mcp
// registry: %w". The caller holds mcpFileLock.
base::Status writeMCPFile(const std::vector<storedMCPServer>& rows);

// The first row whose label equals `label` in any letter case, else "qel:
// no MCP server labeled %q".
base::Result<storedMCPServer> findMCPServer(std::string_view label);

// Applies `change` to the first row of `label` (any letter case) and
// writes the file, all under the registry lock; else "qel: no MCP server
// labeled %q".
base::Status updateMCPOAuth(std::string_view label, const std::function<void(storedMCPServer&)>& change);

// The stored kind trimmed and lower-cased, "none" when blank.
std::string mcpServerAuthKind(std::string_view kind);
// "/v1/tools/call" when blank after trimming, otherwise as stored.
std::string mcpServerCallPath(std::string_view path);

// The row's secret, opened with the vault key. Errors: the key's, "qel:
// mcp server %q secret is corrupt: %w", "qel: mcp server %q nonce is
// corrupt: %w", "qel: decrypt mcp server %q: %w".
base::Result<std::string> openMCPSecret(const storedMCPServer& row);

// Where the registry's times and random bytes come from; tests pass fixed
// ones to get the same file bytes on every run.
struct mcpDeps {
  std::function<base::SysTime()> now;
  std::function<std::string(size_t)> random;
};
const mcpDeps& realMCPDeps();

// A server as an add stores it, before the label is compared with the
// rows: the label trimmed, the base URL trimmed without trailing "/", the
// call path defaulted, the kind normalised, the header name trimmed
// ("header" only) and the secret as typed (none for "none").
struct mcpServerDraft {
  std::string Label;
  std::string BaseURL;
  std::string CallPath;
  std::string AuthKind;
  std::string AuthHeaderName;
  std::string Secret;
};
// The checks of MCPServerAdd that need no file, in its order: the first
// failing one is the error (the add's own message).
base::Result<mcpServerDraft> checkMCPServerAdd(std::string_view label, std::string_view baseURL,
                                               std::string_view callPath, std::string_view authKind,
                                               std::string_view headerName, std::string_view secret);

// Wrapped by the add's "qel: an MCP server labeled %q already exists".
extern const base::Error errMCPServerExists;

// MCPServerAdd with its clock and random source. A non-empty `authState`
// is stored as the new row's "auth_state" in the same write, so the row
// never exists without it.
base::Status mcpServerAddWith(const mcpDeps& deps, std::string_view label, std::string_view baseURL,
                              std::string_view callPath, std::string_view authKind, std::string_view headerName,
                              std::string_view secret, std::string_view authState = "");

}  // namespace qel
