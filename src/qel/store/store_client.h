// The client of the orvel store's HTTP API under "/v1/".
//
// Every JSON call goes through one request path, which turns replies into
// errors: 401/403 are ErrServerRefused (with the server's own words when it
// gave some), 404 is ErrNotFound, any other failure status an error with
// the server's "error" text (ErrorMessage, ErrorStatus) or one carrying the
// body. A signed-in call without a token fails with ErrNotSignedIn before
// anything is sent; a transfer failure is "qel: request <path>: <cause>". The bundle download has a request path of
// its own with an 8 MiB limit and a digest check. A Client holds no
// mutable state and may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qel/home/config.h"
#include "qel/store/store_records.h"

namespace agentspec {
struct Package;
}

namespace qel {

// HTTP 401 or 403. Store errors that carry the server's words read
// "<this text>: <words>" and still wrap this value.
extern const base::Error ErrServerRefused;
// HTTP 404.
extern const base::Error ErrNotFound;
// "qel: an agent reference (owner/name) is required".
extern const base::Error ErrAgentRefRequired;
// SyncGet found no record (HTTP 404): "qel: nothing has been synced for
// this account yet".
extern const base::Error ErrNothingSynced;
// SyncPut was refused with 409 and an error text: the record is no longer
// at the base version. "qel: the synced copy changed on another device".
extern const base::Error ErrSyncConflict;

// The whole of one store request, reply body included.
inline constexpr std::chrono::milliseconds StoreTimeout{30000};
// The most reply bytes a JSON call reads; the rest is not read.
inline constexpr int64_t MaxJSONReplyBytes = 4194304;
// The largest bundle DownloadBundle accepts.
inline constexpr int64_t MaxBundleBytes = 8388608;

// How a Client's requests travel.
struct HTTPClient {
  std::chrono::milliseconds Timeout = StoreTimeout;
  // Redirects followed per request. Credentials never follow one to
  // another origin (scheme, host or port), so the token is not sent from
  // https to http nor to another host.
  int MaxRedirects = 10;
  // A PEM file of authorities to trust in place of the system's.
  std::string CAFile;
  // Told how much of a bundle download has arrived and its declared
  // length (-1 when the reply declares none), on the calling thread.
  std::function<void(int64_t received, int64_t total)> BundleProgress;
};

// Reads a non-blank 2xx reply body for the client's own request path. Its
// error becomes "qel: decode <path> response: <error>".
using ReplyDecoder = std::function<base::Status(std::string_view body)>;

// The bytes of a downloaded bundle and their lower-case hex SHA-256.
struct BundleDownload {
  std::string Data;
  std::string SHA256;
};

struct Client {
  std::string BaseURL;  // the store address, without trailing "/"
  std::string Token;    // trimmed; empty when not signed in
  HTTPClient HTTP;

  // POST /v1/auth/email/start {"email"}.
  base::Status EmailStart(const base::Context& ctx, std::string_view email) const;
  // POST /v1/auth/email/verify {"code","device_name","email"}; a reply
  // without a token fails.
  base::Result<SignInResult> EmailVerify(const base::Context& ctx, std::string_view email, std::string_view code,
                                         std::string_view deviceName) const;
  // GET /v1/me (token required).
  base::Result<qel::Me> Me(const base::Context& ctx) const;
  // GET /v1/store/agents with the options as a form query.
  base::Result<AgentsResponse> Search(const base::Context& ctx, const SearchOptions& opts) const;
  // GET /v1/store/resolve?ref=<reference>. The store takes an agent id as
  // a reference too. A reference the store does not know gives
  // "qel: no published agent %q in the store", wrapping ErrNotFound.
  base::Result<Agent> Resolve(const base::Context& ctx, std::string_view ref) const;
  // GET /v1/store/agents/<id>: true when the store shows the agent to
  // this client; false without error on 404.
  base::Result<bool> CanSee(const base::Context& ctx, std::string_view agentID) const;
  // GET /v1/store/agents/<id>/bundle: at most MaxBundleBytes, compared
  // with the digest the store declares in "X-Bundle-SHA256" when it
  // declares one.
  base::Result<BundleDownload> DownloadBundle(const base::Context& ctx, std::string_view agentID) const;
  // GET /v1/agents/<ref>/releases (token required).
  base::Result<ReleasesResponse> ListReleases(const base::Context& ctx, std::string_view ref) const;
  // GET /v1/agents (token required): the user's own agents.
  base::Result<AgentsResponse> MyAgents(const base::Context& ctx) const;
  // GET /v1/agents/<ref>/grants (token required).
  base::Result<GrantsResponse> Grants(const base::Context& ctx, std::string_view ref) const;
  // PUT /v1/agents/<ref>/grants {"add": [...], "remove": [...]} (token
  // required); both lists are always sent.
  base::Result<GrantsResponse> UpdateGrants(const base::Context& ctx, std::string_view ref,
                                            const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) const;
  // POST /v1/agents/<ref>/visibility {"visibility"} (token required).
  base::Result<Agent> SetVisibility(const base::Context& ctx, std::string_view ref, std::string_view visibility) const;
  // GET /v1/me/shared (token required). The count is the store's own and
  // is not compared with the list.
  base::Result<SharedResponse> SharedWithMe(const base::Context& ctx) const;
  // POST /v1/auth/handoff {"next"} (token required): a one-time signed-in
  // link to the store's website, as received.
  base::Result<std::string> Handoff(const base::Context& ctx, std::string_view next) const;

  // The sealed credential copy "/v1/sync/<name>", the name escaped as one
  // path segment (token required for all three).
  //
  // GET: the record, with its three Base64 texts decoded into Sealed (a
  // text that does not decode fails as a reply that does not decode). No
  // record (404) is ErrNothingSynced.
  base::Result<syncRecord> SyncGet(const base::Context& ctx, std::string_view name) const;
  // PUT {"salt","nonce","ciphertext","base_version"}, the bytes as standard
  // Base64: the record's new version, 0 for a blank reply. The store takes
  // it only when base_version is the current record's version (0 for
  // none); its 409 refusal with an error text is ErrSyncConflict (a 409
  // without one stays the generic store error).
  base::Result<int64_t> SyncPut(const base::Context& ctx, std::string_view name, int64_t baseVersion,
                                std::string_view salt, std::string_view nonce, std::string_view ciphertext) const;
  // DELETE without a body; the reply is not read. No record is ErrNotFound.
  base::Status SyncDelete(const base::Context& ctx, std::string_view name) const;

 private:
  friend base::Result<PushResult> Push(const base::Context& ctx, const Client& client, const agentspec::Package& pkg);

  // One JSON request, the path of every call above and of Push: `path`
  // (beginning with "/") is appended to BaseURL as it is. With
  // `tokenRequired` and no Token it fails with ErrNotSignedIn before
  // sending. A set Token is sent on every call. `body`, when given, is sent
  // as compact JSON. `reply`, when given, reads a non-blank 2xx body. A 2xx
  // body that ends early is an error.
  base::Status sendJSON(const base::Context& ctx, std::string_view method, std::string_view path, bool tokenRequired,
                        const std::optional<base::OrderedJson>& body, const ReplyDecoder& reply) const;
  base::Status getJSON(const base::Context& ctx, std::string_view path, bool tokenRequired,
                       const ReplyDecoder& reply) const;
  base::Status postJSON(const base::Context& ctx, std::string_view path, bool tokenRequired,
                        const base::OrderedJson& body, const ReplyDecoder& reply) const;
};

// A Client for the configuration's store address (ServerURL) and its
// trimmed token, with the 30-second limit.
Client NewClient(const Config& cfg);

// Publishes a loaded agent folder: POST /v1/agents/push (token required).
// Nothing is retried and nothing is written locally. Errors: ErrNotSignedIn
// without a token, "qel: encode manifest: ..." and the store's (see the
// top of this file).
base::Result<PushResult> Push(const base::Context& ctx, const Client& client, const agentspec::Package& pkg);

// Saves a successful sign-in: the address trimmed with every trailing "/"
// removed, the token as received, the e-mail trimmed and lower-cased.
// Errors are Config::Save's; the earlier sign-in is then kept.
base::Status SaveSignIn(std::string_view storeURL, const SignInResult& result);

// The text to show a person for a store error: the server's own words
// after a refusal ("The store refused this." without any), the server's
// "error" text for other statuses, else "" (the caller shows its own).
std::string ErrorMessage(const base::Error& err);
// The HTTP status of a failure that carried the server's "error" text (the
// first such reply in the chain), else 0.
int ErrorStatus(const base::Error& err);

}  // namespace qel
