#include <time.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "adapters/mcp/mcp.h"
#include "base/crypto.h"
#include "base/text.h"
#include "httpclient/urlref.h"
#include "qel/mcp/registry_internal.h"
#include "qel/mcp/token_internal.h"
#include "qel/vault/sealing.h"

namespace qel {

namespace {

// A stored renewal is retried this often before the failure is reported:
// the authorization server has already replaced the refresh token, so the
// new one must not be lost quietly.
constexpr int kStoreAttempts = 3;

std::optional<base::SysTime> expiryOf(const storedMCPServer& row) {
  if (row.OAuthExpiresAt.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(row.OAuthExpiresAt);
  if (!t) return std::nullopt;
  return *t;
}

// A renewal's error as a tool call may show it to the agent: without the
// token endpoint's address.
std::string withoutTokenServer(std::string_view text, std::string_view tokenURL) {
  std::vector<std::string> hosts;
  if (auto u = httpclient::ParseURLReference(tokenURL)) {
    hosts.push_back(u->host);
    hosts.push_back(u->Hostname());
  }
  return adapters::mcp::WithoutAddresses(text, hosts, "the authorization server");
}
std::string withoutTokenServer(const base::Error& err, std::string_view tokenURL) {
  return withoutTokenServer(err.message(), tokenURL);
}

// updateMCPOAuth for a change that may decline: the file is written only
// when `change` returns true.
base::Status updateMCPOAuthIf(std::string_view label, const std::function<bool(storedMCPServer&)>& change) {
  auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kChange);
  if (!lock) return base::Fail(lock.error());
  auto rows = readMCPFile();
  if (!rows) return base::Fail(rows.error());
  for (auto& r : *rows) {
    if (!base::EqualFold(r.Label, label)) continue;
    if (!change(r)) return {};
    return writeMCPFile(*rows);
  }
  return base::Fail(noServer(label));
}

// "qel: %q needs to be connected again: <the row's last error>", as the
// refusal itself said it: without the token endpoint's address.
std::unexpected<base::Error> needsConnecting(const storedMCPServer& row) {
  return base::Fail(base::Errorf("qel: {} needs to be connected again: {}", base::Quote(row.Label),
                                 withoutTokenServer(row.OAuthLastError, row.OAuthTokenURL)));
}

const adapters::mcp::OAuthClient& defaultOAuthClient() {
  static const adapters::mcp::OAuthClient client = adapters::mcp::NewOAuthClientWithHTTPClient({});
  return client;
}

}  // namespace

std::string formatLocalRFC3339Nano(base::SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return base::FormatRFC3339Nano(t);
  std::string text = base::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  long abs = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
}

base::Result<std::string> openSealed(std::string_view ciphertext, std::string_view nonce) {
  auto key = loadVaultKey();
  if (!key) return base::Fail(key.error());
  auto sealed = base::Base64Decode(ciphertext);
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "qel: stored token is corrupt"));
  auto n = base::Base64Decode(nonce);
  if (!n) return base::Fail(base::Wrap(n.error(), "qel: stored token nonce is corrupt"));
  auto plain = vaultOpen(*sealed, *n, *key);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "qel: stored token could not be decrypted"));
  return std::move(*plain);
}

base::Result<storedMCPServer> findMCPServer(std::string_view label) {
  auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kRead);
  if (!lock) return base::Fail(lock.error());
  auto rows = readMCPFile();
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows)
    if (base::EqualFold(r.Label, label)) return r;
  return base::Fail(noServer(label));
}

base::Status updateMCPOAuth(std::string_view label, const std::function<void(storedMCPServer&)>& change) {
  return updateMCPOAuthIf(label, [&](storedMCPServer& r) {
    change(r);
    return true;
  });
}

base::Status storeLocalTokensIf(std::string_view label, const mcpoauth::TokenResponse& reply, std::string_view clientID,
                                const std::function<bool(const storedMCPServer&)>& still) {
  auto key = loadVaultKey();
  if (!key) return base::Fail(key.error());
  auto access = vaultSeal(reply.AccessToken, *key);
  if (!access) return base::Fail(access.error());
  std::optional<sealedValue> refresh;
  if (!reply.RefreshToken.empty()) {
    auto r = vaultSeal(reply.RefreshToken, *key);
    if (!r) return base::Fail(r.error());
    refresh = std::move(*r);
  }
  auto expiry = mcpoauth::ExpiryFrom(reply.ExpiresIn);
  return updateMCPOAuthIf(label, [&](storedMCPServer& row) {
    if (!still(row)) return false;
    row.AuthState = "authorized";
    row.OAuthAccess = base::Base64Encode(access->ciphertext);
    row.OAuthAccessNonce = base::Base64Encode(access->nonce);
    if (refresh) {
      row.OAuthRefresh = base::Base64Encode(refresh->ciphertext);
      row.OAuthRefreshNonce = base::Base64Encode(refresh->nonce);
    }
    row.OAuthExpiresAt = expiry ? formatLocalRFC3339Nano(*expiry) : "";
    row.OAuthLastError.clear();
    if (!clientID.empty()) row.OAuthClientID = std::string(clientID);
    return true;
  });
}

base::Status storeLocalTokens(std::string_view label, const mcpoauth::TokenResponse& reply, std::string_view clientID) {
  return storeLocalTokensIf(label, reply, clientID, [](const storedMCPServer&) { return true; });
}

base::Result<std::string> localAccessTokenWith(const base::Context& ctx, const storedMCPServer& seen,
                                               const adapters::mcp::OAuthClient& oauth,
                                               const std::function<base::SysTime()>& now) {
  // A refused renewal left the row "required" with its reason (a new
  // connection's start and a disconnect clear it): sent without the
  // token, a call would only be refused by the server.
  if (seen.AuthState == "required" && !seen.OAuthLastError.empty()) return needsConnecting(seen);
  if (seen.AuthState != "authorized" || seen.OAuthAccess.empty()) return std::string();
  auto access = openSealed(seen.OAuthAccess, seen.OAuthAccessNonce);
  if (!access) return base::Fail(access.error());
  if (!mcpoauth::NeedsRefresh(expiryOf(seen), now()) || seen.OAuthRefresh.empty()) return access;

  // One renewal at a time, in this process and beside the others (the
  // console, runs, orvel master): a server that rotates refresh tokens
  // accepts each one once.
  auto renewing = acquireMCPRenewalLock();
  if (!renewing) return base::Fail(renewing.error());
  // Another call may have renewed (or dropped) the tokens while this one
  // waited: use what the file holds now.
  auto current = findMCPServer(seen.Label);
  if (!current) return base::Fail(current.error());
  const storedMCPServer& row = *current;
  if (row.AuthState == "required" && !row.OAuthLastError.empty()) return needsConnecting(row);
  if (row.AuthState != "authorized" || row.OAuthAccess.empty()) return std::string();
  if (row.OAuthAccess != seen.OAuthAccess) return openSealed(row.OAuthAccess, row.OAuthAccessNonce);
  if (!mcpoauth::NeedsRefresh(expiryOf(row), now()) || row.OAuthRefresh.empty()) return access;
  auto refresh = openSealed(row.OAuthRefresh, row.OAuthRefreshNonce);
  if (!refresh) return access;

  auto reply = oauth.Refresh(ctx, row.OAuthTokenURL, *refresh, row.OAuthClientID);
  if (!reply) {
    if (!reply.error().Is(adapters::mcp::ErrTokenRefused)) {
      // No answer, a time-out or a server error says nothing about the
      // refresh token: keep it for a later load, and serve this call
      // with the access token while it lasts.
      auto expiry = expiryOf(row);
      if (expiry && now() < *expiry) return access;
      return base::Fail(base::Wrapf(reply.error(), "qel: could not renew the connection of {}: {}",
                                    base::Quote(row.Label), withoutTokenServer(reply.error(), row.OAuthTokenURL)));
    }
    // The refused token is dropped only if the row still holds it: a
    // renewal that did not go through this lock (another version of the
    // program, a new connection made meanwhile) may have stored new
    // tokens, which this refusal says nothing about.
    std::string note = "renewing the connection failed: " + reply.error().message();
    std::optional<storedMCPServer> replaced;
    (void)updateMCPOAuthIf(row.Label, [&](storedMCPServer& r) {
      if (r.OAuthRefresh != row.OAuthRefresh) {
        replaced = r;
        return false;
      }
      r.AuthState = "required";
      r.OAuthAccess.clear();
      r.OAuthAccessNonce.clear();
      r.OAuthRefresh.clear();
      r.OAuthRefreshNonce.clear();
      r.OAuthExpiresAt.clear();
      r.OAuthLastError = note;
      return true;
    });
    if (replaced && replaced->AuthState == "authorized" && !replaced->OAuthAccess.empty())
      return openSealed(replaced->OAuthAccess, replaced->OAuthAccessNonce);
    return base::Fail(base::Wrapf(reply.error(), "qel: {} needs to be connected again: {}", base::Quote(row.Label),
                                  withoutTokenServer(reply.error(), row.OAuthTokenURL)));
  }
  // The renewal is stored only over the tokens it renewed: a disconnect or
  // a new connection made while the request was out is the user's word,
  // which this reply must not undo.
  std::optional<storedMCPServer> replaced;
  auto unchanged = [&](const storedMCPServer& r) {
    if (r.AuthState == "authorized" && r.OAuthAccess == row.OAuthAccess && r.OAuthRefresh == row.OAuthRefresh)
      return true;
    replaced = r;
    return false;
  };
  base::Status stored;
  for (int i = 0; i < kStoreAttempts; i++) {
    replaced.reset();
    stored = storeLocalTokensIf(row.Label, *reply, "", unchanged);
    if (stored) break;
  }
  if (!stored)
    return base::Fail(
        base::Wrap(stored.error(), "qel: could not store the renewed connection of {}", base::Quote(row.Label)));
  if (replaced) {
    if (replaced->AuthState == "authorized" && !replaced->OAuthAccess.empty())
      return openSealed(replaced->OAuthAccess, replaced->OAuthAccessNonce);
    if (replaced->AuthState == "required" && !replaced->OAuthLastError.empty()) return needsConnecting(*replaced);
    return std::string();
  }
  return reply->AccessToken;
}

base::Result<std::string> localAccessToken(const base::Context& ctx, const storedMCPServer& row) {
  return localAccessTokenWith(ctx, row, defaultOAuthClient(), [] { return std::chrono::system_clock::now(); });
}

}  // namespace qel
