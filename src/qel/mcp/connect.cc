/*
 * Connects a registered server's row to an account in two steps with a browser visit between them.
 * The start probes the server, finds its authorization server, records an attempt in memory under
 * a fresh state and returns the link to open. The callback brings that state back, and either
 * completion or refusal takes the attempt out of the map, so each state works once. The map's
 * mutex is held only for map access, never during network calls or row updates, so the row is
 * checked again before tokens are stored.
 */
#include "qel/mcp/connect.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "adapters/mcp/discovery.h"
#include "base/text.h"
#include "mcpoauth/mcpoauth.h"
#include "qel/mcp/token_internal.h"

namespace qel {

const base::Error ErrUnknownAttempt =
    base::Error::New("qel: this authorization link is no longer valid \u2014 start again");

namespace {

// An attempt with the client id it was started with: the completion
// exchanges the code for that client, whatever the row says by then. The
// row's address and creation time tell the server it was started for from
// one registered again under the same label since.
struct pendingAttempt {
  mcpoauth::Attempt attempt;
  std::string clientID;
  std::string baseURL;
  base::SysTime rowCreatedAt{};

  // Both fields must match: a row deleted and added again at the same address still differs in its
  // creation time.
  bool sameServer(const storedMCPServer& row) const { return row.BaseURL == baseURL && row.CreatedAt == rowCreatedAt; }
};

// The attempts in progress, by state; in memory only.
struct {
  std::mutex mu;
  // An entry leaves when its state comes back, completed or refused, or when a later start sweeps
  // it out as expired.
  std::map<std::string, pendingAttempt> byState;
} pendingAttempts;

base::SysTime now() { return mcpConnectClock()(); }

adapters::mcp::OAuthClient oauthClient() { return adapters::mcp::NewOAuthClientWithHTTPClient({}); }

// Where the row's account is authorized: the server is probed without
// credentials and its challenge followed to the authorization server.
base::Result<adapters::mcp::AuthRequirement> discoverLocalAuth(const base::Context& ctx,
                                                               const adapters::mcp::OAuthClient& oauth,
                                                               const storedMCPServer& row) {
  mcpregistry::Server probe;
  probe.Label = row.Label;
  probe.BaseURL = row.BaseURL;
  probe.Status = "active";
  // Success ends the connection attempt here, since a server that lists its tools without
  // credentials has nothing to authorize. Only an error carrying a challenge leads on; any other
  // is reported as unreachable and leaves the row untouched.
  auto tools = adapters::mcp::NewDiscovererWithHTTPClient({}).ListTools(ctx, probe);
  if (tools)
    return base::Fail(base::Errorf("qel: {} does not ask for authorization — it may already work, or use a static key",
                                   base::Quote(row.Label)));
  const auto* challenge = tools.error().As<adapters::mcp::ChallengeError>();
  if (!challenge) return base::Fail(base::Wrap(tools.error(), "qel: could not reach {}", base::Quote(row.Label)));
  auto req = oauth.DiscoverAuth(ctx, challenge->Endpoint, challenge->WWWAuthenticate);
  // Any other state counts as failed discovery, and its reason goes both to the row and to the
  // caller. The update's own result is dropped, so the caller gets that reason even if the row
  // could not be written.
  if (req.DiscoveryState == "required") return req;
  (void)updateMCPOAuth(row.Label, [&](storedMCPServer& r) {
    r.AuthState = "discovery_failed";
    r.OAuthLastError = req.FailureReason;
  });
  return base::Fail(base::Errorf("qel: {} wants authorization but {}", base::Quote(row.Label), req.FailureReason));
}

}  // namespace

// Returned by reference so that a test can assign its own clock, which then serves both the start
// time and the expiry check.
std::function<base::SysTime()>& mcpConnectClock() {
  static std::function<base::SysTime()> clock = [] { return std::chrono::system_clock::now(); };
  return clock;
}

base::Result<std::string> MCPConnectStart(const base::Context& ctx, std::string_view label_arg,
                                          std::string_view redirectURI) {
  std::string label = base::TrimSpace(label_arg);
  auto row = findMCPServer(label);
  if (!row) return base::Fail(row.error());
  const auto oauth = oauthClient();
  auto req = discoverLocalAuth(ctx, oauth, *row);
  if (!req) return base::Fail(req.error());
  const auto& meta = req->ServerMeta;

  std::string clientID = row->OAuthClientID;
  // A client id already in the row is reused, so reconnecting does not register again. A new id
  // reaches the row only in the update below; a failure before that means the next start registers
  // anew.
  if (clientID.empty()) {
    auto registered = oauth.RegisterClient(ctx, meta.RegistrationEndpoint, kMCPClientName, redirectURI);
    if (!registered) return base::Fail(base::Wrap(registered.error(), "qel: could not register with {}", meta.Issuer));
    clientID = *registered;
  }
  auto pkce = mcpoauth::NewPKCE();
  if (!pkce) return base::Fail(pkce.error());
  auto state = mcpoauth::NewState();
  if (!state) return base::Fail(state.error());
  std::string scope = req->Scope();

  pendingAttempt p;
  p.attempt.State = *state;
  // The trimmed label as the caller gave it (" peer " becomes "peer"); completion looks the row up
  // by it and returns it.
  p.attempt.ServerID = label;
  p.attempt.TenantID = "local";
  // The PKCE verifier stays in memory until the code is exchanged.
  p.attempt.Verifier = pkce->CodeVerifier;
  p.attempt.Issuer = meta.Issuer;
  p.attempt.TokenURL = meta.TokenEndpoint;
  p.attempt.RedirectURI = std::string(redirectURI);
  p.attempt.Scope = scope;
  p.attempt.CreatedAt = now();
  p.clientID = clientID;
  p.baseURL = row->BaseURL;
  p.rowCreatedAt = row->CreatedAt;
  {
    std::lock_guard lock(pendingAttempts.mu);
    // Clears out links that were opened and abandoned, which no callback would ever remove.
    std::erase_if(pendingAttempts.byState, [t = now()](const auto& kv) { return kv.second.attempt.Expired(t); });
    // The attempt is moved away here, so the code below uses the locals instead.
    pendingAttempts.byState[*state] = std::move(p);
  }

  // Tokens the row already holds are not cleared here. If this write fails, no link is returned
  // and the recorded attempt is left to expire.
  auto updated = updateMCPOAuth(label, [&](storedMCPServer& r) {
    r.AuthState = "required";
    r.OAuthIssuer = meta.Issuer;
    r.OAuthAuthorizeURL = meta.AuthorizationEndpoint;
    r.OAuthTokenURL = meta.TokenEndpoint;
    r.OAuthRegistrationURL = meta.RegistrationEndpoint;
    r.OAuthScope = scope;
    r.OAuthClientID = clientID;
    r.OAuthLastError.clear();
  });
  if (!updated) return base::Fail(updated.error());
  return mcpoauth::AuthorizeURL(meta, clientID, redirectURI, *state, *pkce, scope);
}

base::Result<std::string> MCPConnectComplete(const base::Context& ctx, std::string_view state, std::string_view code) {
  pendingAttempt p;
  {
    std::lock_guard lock(pendingAttempts.mu);
    auto it = pendingAttempts.byState.find(std::string(state));
    if (it == pendingAttempts.byState.end()) return base::Fail(ErrUnknownAttempt);
    // Taken out before any check, so two callbacks with one state cannot both proceed; a failed
    // exchange also uses the attempt up.
    p = std::move(it->second);
    pendingAttempts.byState.erase(it);
  }
  // An attempt begun at 12:00 still completes at 12:10 and is refused as expired at 12:11.
  if (auto v = p.attempt.Validate(state, "local", "", now()); !v) return base::Fail(base::Wrap(v.error(), "qel"));
  // The server must still be the one the attempt was started for, from
  // before the code is spent to the storing of its tokens: a server
  // registered again under the label meanwhile never gets them.
  auto row = findMCPServer(p.attempt.ServerID);
  if (!row) return base::Fail(row.error());
  if (!p.sameServer(*row)) return base::Fail(noServer(p.attempt.ServerID));
  auto tokens =
      oauthClient().ExchangeCode(ctx, p.attempt.TokenURL, code, p.attempt.RedirectURI, p.clientID, p.attempt.Verifier);
  if (!tokens) return base::Fail(base::Wrap(tokens.error(), "qel: the authorization could not be completed"));
  bool same = true;
  // The exchange takes time, so the row is compared again as the tokens are stored, and the
  // verdict is carried out in a local. The attempt's client id goes in with them: if a later start
  // put client B in the row, completing the attempt of client A stores A again, which renewal
  // needs.
  auto stored = storeLocalTokensIf(p.attempt.ServerID, *tokens, p.clientID, [&](const storedMCPServer& r) {
    same = p.sameServer(r);
    return same;
  });
  if (!stored) return base::Fail(stored.error());
  if (!same) return base::Fail(noServer(p.attempt.ServerID));
  return p.attempt.ServerID;
}

// Works from the attempt alone, without reading or changing the row.
base::Result<std::string> MCPConnectRefused(std::string_view state) {
  pendingAttempt p;
  {
    std::lock_guard lock(pendingAttempts.mu);
    auto it = pendingAttempts.byState.find(std::string(state));
    if (it == pendingAttempts.byState.end()) return base::Fail(ErrUnknownAttempt);
    p = std::move(it->second);
    pendingAttempts.byState.erase(it);
  }
  if (auto v = p.attempt.Validate(state, "local", "", now()); !v) return base::Fail(base::Wrap(v.error(), "qel"));
  return p.attempt.ServerID;
}

base::Status MCPDisconnect(std::string_view label) {
  return updateMCPOAuth(base::TrimSpace(label), [](storedMCPServer& r) {
    // Only the row changes; nothing is sent to the authorization server. Each nonce goes with the
    // sealed token it belongs to.
    r.AuthState = "required";
    r.OAuthAccess.clear();
    r.OAuthAccessNonce.clear();
    r.OAuthRefresh.clear();
    r.OAuthRefreshNonce.clear();
    r.OAuthExpiresAt.clear();
    r.OAuthLastError.clear();
  });
}

}  // namespace qel
