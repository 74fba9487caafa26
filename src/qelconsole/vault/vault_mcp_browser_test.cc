// The Vault page's MCP servers in a real browser: Debian's chromium driven
// by playwright-core (tests/browser/console_vault_mcp.mjs) over the real
// registry in a temporary home. Two servers of the test's own: one with a
// static bearer token that answers tool calls (and a probe without a
// challenge), and the OAuth peer (tests/oauthpeer: the authorization
// router of @modelcontextprotocol/sdk with an approving provider) whose
// account is connected through the browser and disconnected again.
// Screenshots land in <build>/test-output/console-vault-mcp/.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/mcp/oauthpeer_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "httpclient/urlref.h"
#include "qel/mcp/registry.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/guard.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "tok-staticSECRET-0001";

// The tool server with the static token: "/mcp" (the connection probe)
// answers 401 without a challenge; "/v1/tools/call" echoes the request
// when the token is right.
struct StaticToolServer {
  std::mutex mu;
  std::vector<std::string> calls;  // "auth|body"
  std::unique_ptr<httpserver::Server> http;
  std::string base;

  void Start() {
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    base = "http://127.0.0.1:" + std::to_string((*l)->port());
    http = std::make_unique<httpserver::Server>([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (r.path == "/mcp") return httpserver::Error(w, "unauthorized", 401);
      if (r.path != "/v1/tools/call") return httpserver::NotFound(w);
      const std::string auth = r.header.Get("Authorization");
      {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(auth + "|" + r.body);
      }
      if (auth != std::string("Bearer ") + kToken) return httpserver::Error(w, "unauthorized", 401);
      auto req = base::Parse(r.body);
      if (!req) return httpserver::Error(w, "bad json", 400);
      base::Json data = {{"tool", (*req)["tool_name"]}, {"toolset", (*req)["toolset"]}};
      // The parameters travel as the page sent them: as text, so that a
      // large integer is compared digit by digit.
      w.header().Set("Content-Type", "application/json");
      const std::string params = base::Marshal((*req)["params"]);
      w.Write("{\"success\":true,\"data\":{\"echo\":" + params + ",\"tool\":" + base::Marshal(data["tool"]) +
              ",\"big\":12345678901234567890}}");
    });
    http->Start(std::move(*l));
  }
  ~StaticToolServer() {
    if (http) (void)http->Shutdown(5000ms);
  }
};

// Once as the in-process tests serve the console (no key), once as the
// shell does: the key, the opening link under the browser host name, and
// the authorization server's redirect back to the callback on 127.0.0.1,
// which sends the browser on to the vault page under that name, signed in.
class VaultMCPBrowser : public ::testing::TestWithParam<bool> {};

TEST_P(VaultMCPBrowser, RegisterCallConnectDisconnect) {
  const bool keyed = GetParam();
  testsupport::TempHome home;

  StaticToolServer tools;
  ASSERT_NO_FATAL_FAILURE(tools.Start());
  adapters::mcp::testing::OAuthPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());

  const std::string key(64, '7');
  DepsOf<HostDeps> d;
  if (keyed) d.LaunchSecret = key;
  ServedConsole c{d};
  ServerPeer::setSyncDelay(*c.console, 60000ms);
  const std::string loopbackURL = "http://" + c.host();
  const BrowserSession& session = ServerPeer::runtime(*c.console)->hostDeps->Browser;
  const std::string consoleURL = keyed ? "http://" + session.host + ":" + std::to_string(c.port) : loopbackURL;
  BrowserDriver driver("console_vault_mcp.mjs", keyed ? "console-vault-mcp-keyed" : "console-vault-mcp");
  std::vector<std::string> args = {tools.base, kToken, peer.urls().base_url};
  if (keyed) args.push_back(session.ticket);
  ASSERT_NO_FATAL_FAILURE(driver.start(consoleURL, args));
  std::string out = driver.next(180s);
  EXPECT_TRUE(driver.wait()) << out;
  auto report = lineJSON(out, "done");
  ASSERT_TRUE(report) << out;
  auto page = [&](const char* step) { return reportText(*report, step); };

  // The token never comes back to the browser.
  expectTextsWithout(
      *report, {"registered", "tested", "refused", "connected", "oauthTested", "disconnected", "removed"}, "SECRET");
  EXPECT_NE(page("registered").find("registered MCP server team tools/1"), std::string::npos);

  // The tool call reached our server with the token, and its answer is
  // shown indented, keys sorted, integers exact.
  {
    std::lock_guard<std::mutex> l(tools.mu);
    ASSERT_FALSE(tools.calls.empty());
    EXPECT_EQ(tools.calls[0].substr(0, tools.calls[0].find('|')), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(page("testOutput"),
            "{\n  \"big\": 12345678901234567890,\n  \"echo\": {\n    \"n\": 9007199254740993,\n"
            "    \"word\": \"\\u003chi\\u003e\"\n  },\n  \"tool\": \"echo\"\n}");

  // A probe answered without a challenge records the reason; the row
  // shows it and still offers to connect.
  const std::string refused = page("refused");
  EXPECT_NE(refused.find("qel: \"static-tools\" wants authorization but"), std::string::npos);
  EXPECT_NE(refused.find("needs the operator"), std::string::npos);
  EXPECT_NE(refused.find("action=\"/vault/mcp/static-tools/connect\""), std::string::npos);
  EXPECT_EQ((*report)["refusedConnectButtons"], 1);

  // The connection went through the authorization server's page and came
  // back to the callback on the console's loopback address (the one
  // registered with the authorization server), then to the vault page
  // under the address the browser uses.
  std::vector<std::string> hops = (*report)["hops"];
  const std::string callback = loopbackURL + "/vault/mcp/oauth/callback";
  bool landed = false;
  for (const std::string& h : hops) landed = landed || h.starts_with(consoleURL + "/vault?flash=connected");
  EXPECT_TRUE(landed) << out;
  bool sawAuthorize = false, sawCallback = false;
  for (const std::string& h : hops) {
    if (h.starts_with(peer.urls().issuer + "authorize?")) {
      sawAuthorize = true;
      EXPECT_EQ(adapters::mcp::testing::queryValue(h, "redirect_uri"), callback) << h;
    }
    if (h.starts_with(callback + "?")) sawCallback = true;
  }
  EXPECT_TRUE(sawAuthorize) << out;
  EXPECT_TRUE(sawCallback) << out;
  const std::string connected = page("connected");
  EXPECT_NE(connected.find("connected your account for team tools/1"), std::string::npos);
  EXPECT_EQ((*report)["connectedPill"], "connected");
  // The label travels escaped in every address of its row.
  EXPECT_NE(connected.find("action=\"/vault/mcp/team%20tools%2F1/disconnect\""), std::string::npos);
  EXPECT_NE(connected.find("action=\"/vault/mcp/team%20tools%2F1/delete\""), std::string::npos);

  // With the account connected, a tool call carries the access token.
  EXPECT_NE(page("oauthTestOutput").find("\"client_id\""), std::string::npos) << page("oauthTestOutput");
  EXPECT_NE(page("oauthTestOutput").find("\"tool\": \"whoami\""), std::string::npos) << page("oauthTestOutput");

  const std::string disconnected = page("disconnected");
  EXPECT_NE(disconnected.find("disconnected team tools/1"), std::string::npos);
  EXPECT_NE(disconnected.find("action=\"/vault/mcp/team%20tools%2F1/connect\""), std::string::npos);
  EXPECT_EQ(disconnected.find("action=\"/vault/mcp/team%20tools%2F1/disconnect\""), std::string::npos);
  EXPECT_NE(page("removed").find("removed MCP server static-tools"), std::string::npos);

  // The registry holds the OAuth server alone, needing a connection again.
  auto list = qel::MCPServerList();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "team tools/1");
  EXPECT_EQ((*list)[0].AuthState, "required");
  EXPECT_EQ(peer.Log(), (std::vector<std::string>{"register ok", "authorization_code ok"}));
  driver.expectScreenshots({"vault-mcp-registered.png", "vault-mcp-tested.png", "vault-mcp-refused.png",
                            "vault-mcp-connected.png", "vault-mcp-oauth-tested.png", "vault-mcp-disconnected.png"});
}

INSTANTIATE_TEST_SUITE_P(KeyOrNot, VaultMCPBrowser, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Keyed" : "Open"; });

}  // namespace
}  // namespace qelconsole
