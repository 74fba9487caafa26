// The whole OAuth flow against an independent authorization server: the
// router of the npm package @modelcontextprotocol/sdk with an in-memory
// provider that approves at once, in front of an MCP server that answers
// 401 with a Bearer challenge until it gets a valid token
// (tests/oauthpeer/server.js; scripts/setup.sh installs the package).
// The test plays the browser.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "adapters/mcp/discovery.h"
#include "adapters/mcp/oauthpeer_testing.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/urlref.h"
#include "mcpoauth/mcpoauth.h"
#include "platform/process.h"

namespace adapters::mcp {
namespace {

using namespace std::chrono_literals;

using testing::followToRedirectURI;
using testing::OAuthPeer;
using testing::queryValue;

// One pass in which every stage feeds the next: challenge, discovery, client id, code, tokens.
// Stages whose result is used later are checked with ASSERT, since going on would dereference an
// empty result.
TEST(OAuthPeerTest, DiscoverRegisterAuthorizeExchangeAndRefresh) {
  OAuthPeer peer;
  // Start reports trouble through ASSERT and FAIL, which only return from Start itself. Without
  // this wrapper the test would go on with empty URLs.
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const auto bg = base::Context::Background();
  // Nothing has to listen at this address: followToRedirectURI returns as soon as a Location
  // starts with it and never requests it.
  const std::string redirectURI = "http://127.0.0.1:9/vault/mcp/oauth/callback";

  mcpregistry::Server server;
  server.Label = "peer";
  server.BaseURL = peer.urls().base_url;
  // AuthKind stays "none" to the end, also once a token is set, so the refused and the accepted
  // ListTools calls differ only in OAuthToken.
  server.AuthKind = "none";
  server.Status = "active";

  // The probe without credentials meets the challenge.
  Discoverer discoverer = NewDiscovererWithHTTPClient({});
  auto tools = discoverer.ListTools(bg, server);
  ASSERT_FALSE(tools);
  // The pointer comes from the error held in tools, so it is read only before tools is assigned
  // again further down.
  const auto* challenge = tools.error().As<ChallengeError>();
  ASSERT_NE(challenge, nullptr) << tools.error().message();
  EXPECT_EQ(challenge->Status, "401 Unauthorized");
  EXPECT_EQ(challenge->Endpoint, peer.urls().mcp_url);
  EXPECT_NE(challenge->WWWAuthenticate.find("resource_metadata=\"" + peer.urls().resource_metadata + "\""),
            std::string::npos)
      << challenge->WWWAuthenticate;

  OAuthClient oauth = NewOAuthClientWithHTTPClient({});
  // Discovery starts from the endpoint and the raw header of the challenge, not from the
  // configured base URL.
  AuthRequirement req = oauth.DiscoverAuth(bg, challenge->Endpoint, challenge->WWWAuthenticate);
  ASSERT_EQ(req.DiscoveryState, "required") << req.FailureReason;
  EXPECT_EQ(req.ResourceMetadataURL, peer.urls().resource_metadata);
  EXPECT_EQ(req.ServerMeta.Issuer, peer.urls().issuer);
  EXPECT_EQ(req.Scope(), "tools:read");
  ASSERT_FALSE(req.ServerMeta.RegistrationEndpoint.empty());

  auto clientID = oauth.RegisterClient(bg, req.ServerMeta.RegistrationEndpoint, "qel (local)", redirectURI);
  ASSERT_TRUE(clientID) << clientID.error().message();

  // One pair serves both ends: AuthorizeURL takes the pair and ExchangeCode its CodeVerifier. A
  // fresh pair in between would make the exchange fail.
  auto pkce = mcpoauth::NewPKCE();
  auto state = mcpoauth::NewState();
  ASSERT_TRUE(pkce && state);
  auto authorize = mcpoauth::AuthorizeURL(req.ServerMeta, *clientID, redirectURI, *state, *pkce, req.Scope());
  ASSERT_TRUE(authorize) << authorize.error().message();
  const std::string back = followToRedirectURI(*authorize, redirectURI);
  // followToRedirectURI reports its failures as text starting with "error: ", so this check
  // catches them and prints the cause.
  ASSERT_TRUE(base::HasPrefix(back, redirectURI + "?")) << back;
  EXPECT_EQ(queryValue(back, "state"), *state);
  // queryValue gives "" for a missing key and for a URL it cannot parse, so the check for an empty
  // code covers both.
  const std::string code = queryValue(back, "code");
  ASSERT_FALSE(code.empty()) << back;

  auto first = oauth.ExchangeCode(bg, req.ServerMeta.TokenEndpoint, code, redirectURI, *clientID, pkce->CodeVerifier);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->RefreshToken.empty());
  EXPECT_EQ(first->ExpiresIn, 3600);

  // A code is good once.
  auto replayed =
      oauth.ExchangeCode(bg, req.ServerMeta.TokenEndpoint, code, redirectURI, *clientID, pkce->CodeVerifier);
  // The arguments equal those of the first exchange, so only the spent code explains the refusal.
  ASSERT_FALSE(replayed);
  EXPECT_TRUE(replayed.error().Is(ErrTokenRefused)) << replayed.error().message();

  // The token opens the MCP server.
  server.OAuthToken = first->AccessToken;
  tools = discoverer.ListTools(bg, server);
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Name, "whoami");
  EXPECT_TRUE((*tools)[0].ReadOnly());

  // Each refresh rotates the refresh token; the one it replaced is refused.
  auto second = oauth.Refresh(bg, req.ServerMeta.TokenEndpoint, first->RefreshToken, *clientID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->AccessToken, first->AccessToken);
  EXPECT_FALSE(second->RefreshToken.empty());
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  server.OAuthToken = second->AccessToken;
  tools = discoverer.ListTools(bg, server);
  ASSERT_TRUE(tools) << tools.error().message();

  // This token was spent in getting second.
  auto stale = oauth.Refresh(bg, req.ServerMeta.TokenEndpoint, first->RefreshToken, *clientID);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrTokenRefused)) << stale.error().message();
  // The prefix stops right after the error code, before any closing bracket, so further detail
  // from the server does not matter.
  EXPECT_TRUE(base::HasPrefix(stale.error().message(), "the authorization server refused the request (invalid_grant"))
      << stale.error().message();

  // Presenting the stale token must not revoke its successor: second's refresh token still works
  // after the refusal.
  auto third = oauth.Refresh(bg, req.ServerMeta.TokenEndpoint, second->RefreshToken, *clientID);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->RefreshToken, second->RefreshToken);

  // Another client's refresh token is no good for this one.
  auto other = oauth.Refresh(bg, req.ServerMeta.TokenEndpoint, third->RefreshToken, "someone-else");
  // third's refresh token has not been used yet, so the client id is the only reason left to
  // refuse it.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrTokenRefused)) << other.error().message();

  // Seven registration and token requests leave six entries, because the one sent as
  // "someone-else" is not logged. The order matters too, so a request added above changes this
  // list.
  EXPECT_EQ(peer.Log(), (std::vector<std::string>{"register ok", "authorization_code ok", "authorization_code refused",
                                                  "refresh_token ok", "refresh_token refused", "refresh_token ok"}));
}

}  // namespace
}  // namespace adapters::mcp
