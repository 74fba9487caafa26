// Connecting a registered server to an account at a real authorization
// server (tests/oauthpeer/server.js), renewing its token when tool calls
// load it, and disconnecting. The tests play the browser.
#include "qel/mcp/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/mcp/oauthpeer_testing.h"
#include "adapters/mcp/scripted_server_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "qel/mcp/agent_testing.h"
#include "qel/mcp/registry.h"
#include "qel/mcp/registry_internal.h"
#include "qel/mcp/token_internal.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using adapters::mcp::testing::OAuthPeer;

const std::string kRedirect = "http://127.0.0.1:9/vault/mcp/oauth/callback";

storedMCPServer rowOf(std::string_view label) {
  auto r = findMCPServer(label);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(storedMCPServer{});
}

size_t count(const std::vector<std::string>& log, const std::string& line) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), line));
}

// Moves the row's expiry to `in` from now.
void expireIn(std::string_view label, std::chrono::seconds in) {
  ASSERT_TRUE(updateMCPOAuth(label, [&](storedMCPServer& r) {
                r.OAuthExpiresAt = formatLocalRFC3339Nano(std::chrono::system_clock::now() + in);
              }).has_value());
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer_.Start());
    ASSERT_TRUE(MCPServerAdd("Peer", peer_.urls().base_url, "", "none", "", "").has_value());
  }
  // Starts a connection and plays the browser; returns state and code.
  std::pair<std::string, std::string> authorize(std::string_view label = " peer ") {
    auto url = MCPConnectStart(ctx_, label, kRedirect);
    EXPECT_TRUE(url.has_value()) << url.error().message();
    if (!url) return {};
    std::string back = adapters::mcp::testing::followToRedirectURI(*url, kRedirect);
    EXPECT_TRUE(base::HasPrefix(back, kRedirect + "?")) << back;
    return {adapters::mcp::testing::queryValue(back, "state"), adapters::mcp::testing::queryValue(back, "code")};
  }
  void connect() {
    auto [state, code] = authorize();
    auto label = MCPConnectComplete(ctx_, state, code);
    ASSERT_TRUE(label.has_value()) << label.error().message();
  }
  std::string load() {
    auto s = LocalConfigSource().LoadDecryptedByTenantLabel(ctx_, "local", "peer");
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? s->OAuthToken : "";
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::TempHome home_{"home"};
  OAuthPeer peer_;
};

// Start, authorize, complete; an agent's tool call through orvel run; a
// silent renewal near expiry; disconnect and a new start with the same
// client id.
TEST_F(ConnectTest, WholeCycle) {
  auto [state, code] = authorize();
  storedMCPServer pending = rowOf("peer");
  EXPECT_EQ(pending.AuthState, "required");
  EXPECT_EQ(pending.OAuthIssuer, peer_.urls().issuer);
  EXPECT_EQ(pending.OAuthScope, "tools:read");
  EXPECT_FALSE(pending.OAuthClientID.empty());
  EXPECT_TRUE(pending.OAuthAccess.empty());

  auto label = MCPConnectComplete(ctx_, state, code);
  ASSERT_TRUE(label.has_value()) << label.error().message();
  EXPECT_EQ(*label, "peer");
  storedMCPServer connected = rowOf("peer");
  EXPECT_EQ(connected.AuthState, "authorized");
  EXPECT_FALSE(connected.OAuthAccess.empty());
  EXPECT_FALSE(connected.OAuthRefresh.empty());
  EXPECT_FALSE(connected.OAuthExpiresAt.empty());
  auto list = MCPServerList();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE((*list)[0].IsConnected());

  // The state is good once.
  auto replay = MCPConnectComplete(ctx_, state, code);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "qel: this authorization link is no longer valid — start again");

  auto run =
      testing::orvelRun(testing::writeAgentFolder(home_.root()), home_.root(), R"({"servers": {"call": "PEER"}})");
  ASSERT_EQ(run.error, "") << run.out;
  auto result = base::Parse(run.out);
  ASSERT_TRUE(result.has_value()) << run.out;
  EXPECT_EQ((*result)["call"]["success"], true) << run.out;
  EXPECT_EQ((*result)["call"]["data"]["client_id"], connected.OAuthClientID) << run.out;
  EXPECT_EQ(count(peer_.Log(), "refresh_token ok"), 0u);

  // Four minutes before expiry the next call renews first.
  std::string before = load();
  expireIn("peer", 4min);
  auto call = CallLocalMCPTool(ctx_, "peer", "t", "whoami", std::nullopt);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_TRUE(call->Success) << call->Error;
  EXPECT_EQ(count(peer_.Log(), "refresh_token ok"), 1u);
  storedMCPServer renewed = rowOf("peer");
  EXPECT_NE(renewed.OAuthAccess, connected.OAuthAccess);
  EXPECT_NE(renewed.OAuthRefresh, connected.OAuthRefresh);
  EXPECT_EQ(renewed.AuthState, "authorized");
  EXPECT_NE(load(), before);
  EXPECT_EQ(count(peer_.Log(), "refresh_token ok"), 1u);

  ASSERT_TRUE(MCPDisconnect(" PEER ").has_value());
  storedMCPServer gone = rowOf("peer");
  EXPECT_EQ(gone.AuthState, "required");
  EXPECT_TRUE(gone.OAuthAccess.empty() && gone.OAuthRefresh.empty() && gone.OAuthExpiresAt.empty());
  EXPECT_TRUE(gone.OAuthAccessNonce.empty() && gone.OAuthRefreshNonce.empty());
  EXPECT_EQ(gone.OAuthClientID, connected.OAuthClientID);
  EXPECT_EQ(gone.OAuthTokenURL, connected.OAuthTokenURL);
  EXPECT_EQ(load(), "");

  connect();
  EXPECT_EQ(rowOf("peer").OAuthClientID, connected.OAuthClientID);
  EXPECT_EQ(count(peer_.Log(), "register ok"), 1u);
}

// Ten tool calls that load the server at once near expiry make one refresh
// request between them (the peer rotates refresh tokens, so a second one
// with the same token would be refused and drop the connection).
TEST_F(ConnectTest, ConcurrentLoadsRenewOnce) {
  connect();
  expireIn("peer", 1min);
  std::vector<std::string> tokens(10);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); i++) threads.emplace_back([&, i] { tokens[i] = load(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count(peer_.Log(), "refresh_token ok"), 1u);
  EXPECT_EQ(count(peer_.Log(), "refresh_token refused"), 0u);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(rowOf("peer").AuthState, "authorized");
}

// `orvel console` of the test's home, running until the test ends.
class ConsoleProcess {
 public:
  // Starts it on a port of the system's choosing and reads its address
  // from the first line it prints (bounded by the process's own end).
  void Start(const std::string& cwd) {
    platform::ProcessSpec spec;
    spec.program = std::string(ORVEL_BINARY_DIR) + "/src/cmd/qel/orvel";
    spec.args = {"console", "--listen", "127.0.0.1:0"};
    spec.dir = cwd;
    for (const auto& e : platform::CurrentEnviron())
      if (!base::HasPrefix(e, "PATH=")) spec.env.push_back(e);
    spec.env.push_back("PATH=/usr/bin:/bin");
    spec.stderr_to_stdout = true;
    auto p = platform::Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    // Its address, from the lines up to its opening link; the key is the
    // one of the home's key file.
    std::string out;
    char buf[512];
    while (out.find("/?ticket=") == std::string::npos || out.find('\n', out.find("/?ticket=")) == std::string::npos) {
      ssize_t n = proc_->ReadOutput(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    size_t at = out.find("http://127.0.0.1:");
    ASSERT_TRUE(at != std::string::npos && out.find("/?ticket=") != std::string::npos)
        << "the console printed: " << out;
    size_t end = out.find_first_not_of("0123456789", at + 17);
    url_ = out.substr(at, end - at);
    auto key = base::ReadFile(base::JoinPath(std::getenv("QEL_HOME"), "console-secret"));
    ASSERT_TRUE(key) << key.error().message();
    key_ = base::TrimSpace(*key);
  }
  ~ConsoleProcess() {
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();
    }
  }
  // The vault page's tool test of `label`: the page it answers.
  std::string TestTool(std::string_view label) {
    httpclient::Request req;
    req.method = "POST";
    req.url = url_ + "/vault/mcp/test";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.headers.emplace_back("Authorization", "Bearer " + key_);
    req.body = fmt::format("server={}&toolset=t&tool_name=whoami", label);
    req.timeout = 120s;
    auto resp = httpclient::Do(base::Context::Background(), req);
    if (!resp) return "error: " + resp.error().message();
    return fmt::format("{} {}", resp->status, resp->body);
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
  std::string key_;
};

// Separate processes (runs of an agent that makes a tool call, and a
// console testing the tool) load one connection at once near its expiry,
// round after round, at a server that rotates refresh tokens: they renew
// it once per round between them, every call succeeds, and the row is
// never reset.
TEST_F(ConnectTest, ProcessesRenewOncePerExpiry) {
  // Each refresh is held a while, so the processes' loads overlap it.
  peer_ = OAuthPeer();
  ASSERT_NO_FATAL_FAILURE(peer_.Start({"--refresh-delay", "1000"}));
  ASSERT_TRUE(MCPServerDelete("Peer").has_value());
  ASSERT_TRUE(MCPServerAdd("Peer", peer_.urls().base_url, "", "none", "", "").has_value());
  connect();
  const std::string client = rowOf("peer").OAuthClientID;
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_.path(), "config.json"),
                              R"({"api_base_url": "http://127.0.0.1:9", "token": "tok"})", 0600)
                  .has_value());
  ConsoleProcess console;
  ASSERT_NO_FATAL_FAILURE(console.Start(home_.root()));
  const std::string agent = testing::writeAgentFolder(home_.root());

  constexpr size_t kRuns = 4, kConsoleCalls = 2, kRounds = 4;
  for (size_t round = 1; round <= kRounds; round++) {
    SCOPED_TRACE(fmt::format("round {}", round));
    expireIn("peer", 1min);
    std::vector<testing::RunOutput> runs(kRuns);
    std::vector<std::string> pages(kConsoleCalls);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRuns; i++)
      threads.emplace_back(
          [&, i] { runs[i] = testing::orvelRun(agent, home_.root(), R"({"servers": {"call": "peer"}})"); });
    for (size_t i = 0; i < kConsoleCalls; i++) threads.emplace_back([&, i] { pages[i] = console.TestTool("Peer"); });
    for (auto& t : threads) t.join();

    for (const auto& r : runs) {
      ASSERT_EQ(r.error, "") << r.out;
      auto result = base::Parse(r.out);
      ASSERT_TRUE(result.has_value()) << r.out;
      EXPECT_EQ((*result)["call"]["success"], true) << r.out;
      EXPECT_EQ((*result)["call"]["data"]["client_id"], client) << r.out;
    }
    for (const auto& page : pages) {
      EXPECT_TRUE(base::HasPrefix(page, "200 ")) << page;
      EXPECT_NE(page.find(client), std::string::npos) << page;
    }
    auto log = peer_.Log();
    EXPECT_EQ(count(log, "refresh_token ok"), round);
    EXPECT_EQ(count(log, "refresh_token refused"), 0u);
    storedMCPServer row = rowOf("peer");
    ASSERT_EQ(row.AuthState, "authorized") << row.OAuthLastError;
    EXPECT_EQ(row.OAuthLastError, "");
  }
}

// The code is exchanged for the client the attempt started with, even when
// the row has been given another since.
TEST_F(ConnectTest, CompletionUsesTheAttemptsClient) {
  auto first = authorize();
  std::string firstClient = rowOf("peer").OAuthClientID;
  ASSERT_TRUE(updateMCPOAuth("peer", [](storedMCPServer& r) { r.OAuthClientID.clear(); }).has_value());
  auto second = authorize();
  ASSERT_NE(rowOf("peer").OAuthClientID, firstClient);
  auto label = MCPConnectComplete(ctx_, first.first, first.second);
  ASSERT_TRUE(label.has_value()) << label.error().message();
  EXPECT_EQ(rowOf("peer").OAuthClientID, firstClient);
  // The tokens work, renewal included: they belong to the stored client.
  expireIn("peer", 1min);
  EXPECT_FALSE(load().empty());
  EXPECT_EQ(count(peer_.Log(), "refresh_token ok"), 1u);
  // The other attempt completes too and stores its own tokens.
  ASSERT_TRUE(MCPConnectComplete(ctx_, second.first, second.second).has_value());
  EXPECT_NE(rowOf("peer").OAuthClientID, firstClient);
}

// An attempt still holds 10 minutes after its start and has expired at 11.
TEST_F(ConnectTest, AttemptLifetime) {
  auto t0 = std::chrono::system_clock::now();
  auto at = std::make_shared<base::SysTime>(t0);
  mcpConnectClock() = [at] { return *at; };
  auto first = authorize();
  auto second = authorize();
  *at = t0 + 10min;
  EXPECT_TRUE(MCPConnectComplete(ctx_, first.first, first.second).has_value());
  *at = t0 + 11min;
  auto late = MCPConnectComplete(ctx_, second.first, second.second);
  mcpConnectClock() = [] { return std::chrono::system_clock::now(); };
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "qel: authorization attempt expired");
  EXPECT_TRUE(late.error().Is(mcpoauth::ErrAttemptExpired));
}

TEST_F(ConnectTest, DeletedWhilePending) {
  auto [state, code] = authorize();
  ASSERT_TRUE(MCPServerDelete("peer").has_value());
  auto got = MCPConnectComplete(ctx_, state, code);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "qel: no MCP server labeled \"peer\"");
  auto never = MCPConnectComplete(ctx_, "never-issued", "x");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(), "qel: this authorization link is no longer valid — start again");

  // A server registered again under the label meanwhile is another
  // server: the tokens of this sign-in are not given to it.
  ASSERT_TRUE(MCPServerAdd("Peer", peer_.urls().base_url, "", "none", "", "").has_value());
  auto [state2, code2] = authorize();
  ASSERT_TRUE(MCPServerDelete("peer").has_value());
  adapters::mcp::testing::ScriptedServer other;
  ASSERT_TRUE(MCPServerAdd("peer", other.URL(), "", "none", "", "").has_value());
  auto moved = MCPConnectComplete(ctx_, state2, code2);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "qel: no MCP server labeled \"peer\"");
  storedMCPServer row = rowOf("peer");
  EXPECT_EQ(row.AuthState, "");
  EXPECT_TRUE(row.OAuthAccess.empty() && row.OAuthRefresh.empty());
  EXPECT_EQ(count(peer_.Log(), "authorization_code ok"), 0u);
}

class RenewalTest : public ::testing::Test {
 protected:
  // A connected row whose token endpoint is `tokenURL`, near expiry.
  void seed(const std::string& tokenURL) {
    ASSERT_TRUE(MCPServerAdd("svc", "http://127.0.0.1:9", "", "", "", "").has_value());
    ASSERT_TRUE(updateMCPOAuth("svc", [&](storedMCPServer& r) {
                  r.OAuthTokenURL = tokenURL;
                  r.OAuthClientID = "client-1";
                }).has_value());
    ASSERT_TRUE(storeLocalTokens("svc", {"old-access", "Bearer", 3600, "old-refresh", ""}).has_value());
    expireIn("svc", 2min);
  }
  base::Result<mcpregistry::Server> load() {
    return LocalConfigSource().LoadDecryptedByTenantLabel(base::Context::Background(), "local", "svc");
  }
  testsupport::TempHome home_{"home"};
};

// A renewal that fails in transport or at a server error keeps the stored
// tokens: the call goes on with the access token while it is valid, and
// fails once it has expired, without telling the agent where the token
// endpoint is.
TEST_F(RenewalTest, TransportFailureUsesTheValidToken) {
  adapters::mcp::testing::ScriptedServer as;
  as.On("/busy", {503, R"({"error":"temporarily_unavailable"})"});
  adapters::mcp::testing::RefusingPort down;
  seed(down.URL("/token"));
  struct Case {
    std::string what, url;
    std::chrono::seconds expiresIn;
  };
  const Case cases[] = {
      {"unreachable, valid", down.URL("/token"), 2min},
      {"503, valid", as.URL("/busy"), 2min},
      {"unreachable, expired", down.URL("/token"), -1min},
      {"503, expired", as.URL("/busy"), -1min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(updateMCPOAuth("svc", [&](storedMCPServer& r) { r.OAuthTokenURL = c.url; }).has_value());
    expireIn("svc", c.expiresIn);
    storedMCPServer before = rowOf("svc");
    auto got = load();
    // What the agent would be told (the dispatcher answers an error as
    // its text).
    auto call = CallLocalMCPTool(base::Context::Background(), "svc", "t", "x", std::nullopt);
    const std::string told = call ? call->Error : call.error().message();
    if (c.expiresIn > 0s) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->OAuthToken, "old-access");
      // The server itself is down as well: the call got past the load.
      EXPECT_TRUE(base::HasPrefix(told, "call mcp server \"svc\": ")) << told;
    } else {
      ASSERT_FALSE(got.has_value());
      const std::string text = got.error().message();
      EXPECT_TRUE(base::HasPrefix(text, "qel: could not renew the connection of \"svc\": ")) << text;
      ASSERT_TRUE(call.has_value()) << told;
      EXPECT_FALSE(call->Success);
      EXPECT_TRUE(base::HasPrefix(told, "mcp server \"svc\" cannot be used: qel: could not renew")) << told;
      for (const std::string& t : {text, told}) {
        EXPECT_EQ(t.find("127.0.0.1"), std::string::npos) << t;
        EXPECT_EQ(t.find("http://"), std::string::npos) << t;
        EXPECT_EQ(t.find(down.HostPort()), std::string::npos) << t;
        EXPECT_EQ(t.find(as.HostPort()), std::string::npos) << t;
      }
    }
    storedMCPServer after = rowOf("svc");
    EXPECT_EQ(after.AuthState, "authorized");
    EXPECT_EQ(after.OAuthAccess, before.OAuthAccess);
    EXPECT_EQ(after.OAuthRefresh, before.OAuthRefresh);
    EXPECT_EQ(after.OAuthExpiresAt, before.OAuthExpiresAt);
    EXPECT_EQ(after.OAuthLastError, "");
  }
}

// A refused refresh token resets the row, and sends the token it held.
TEST_F(RenewalTest, RefusalResets) {
  adapters::mcp::testing::ScriptedServer as;
  as.On("/refused", {400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"});
  seed(as.URL("/refused"));
  auto got = load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: \"svc\" needs to be connected again: "))
      << got.error().message();
  storedMCPServer reset = rowOf("svc");
  EXPECT_EQ(reset.AuthState, "required");
  EXPECT_TRUE(reset.OAuthAccess.empty() && reset.OAuthRefresh.empty() && reset.OAuthExpiresAt.empty());
  EXPECT_TRUE(base::HasPrefix(reset.OAuthLastError, "renewing the connection failed: ")) << reset.OAuthLastError;
  EXPECT_EQ(reset.OAuthClientID, "client-1");
  auto refresh = as.Requests().back();
  EXPECT_NE(refresh.body.find("refresh_token=old-refresh"), std::string::npos) << refresh.body;
  EXPECT_NE(refresh.body.find("client_id=client-1"), std::string::npos) << refresh.body;
}

// After a refused renewal the row holds no token: later calls are not
// sent without one (the server would only answer invalid_token) but fail
// as the refusal did, with the reason kept in the row, until the server
// is connected again or disconnected.
TEST_F(RenewalTest, AfterARefusalCallsAskForANewConnection) {
  adapters::mcp::testing::ScriptedServer as;
  as.On("/refused", {400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"});
  adapters::mcp::testing::ScriptedServer tools;
  tools.On("/v1/tools/call", {401, R"({"error":"invalid_token"})"});
  seed(as.URL("/refused"));
  ASSERT_TRUE(updateMCPOAuth("svc", [&](storedMCPServer& r) { r.BaseURL = tools.URL(); }).has_value());
  ASSERT_FALSE(load().has_value());
  const std::string note = rowOf("svc").OAuthLastError;
  ASSERT_TRUE(base::HasPrefix(note, "renewing the connection failed: ")) << note;
  const std::string want = "qel: \"svc\" needs to be connected again: " + note;
  for (int i = 0; i < 2; i++) {
    auto again = load();
    ASSERT_FALSE(again.has_value()) << i;
    EXPECT_EQ(again.error().message(), want);
    auto call = CallLocalMCPTool(base::Context::Background(), "svc", "t", "x", std::nullopt);
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_FALSE(call->Success);
    EXPECT_EQ(call->Error, "mcp server \"svc\" cannot be used: " + want);
  }
  EXPECT_TRUE(tools.Requests().empty());
  EXPECT_EQ(as.Requests().size(), 1u);
  // A last error that names the token endpoint (as a transport failure's
  // text does) reaches the agent without its address.
  ASSERT_TRUE(updateMCPOAuth("svc", [&](storedMCPServer& r) {
                r.OAuthLastError = "renewing the connection failed: Post \"" + as.URL("/refused") + "\": refused";
              }).has_value());
  auto hidden = load();
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message().find(as.HostPort()), std::string::npos) << hidden.error().message();
  EXPECT_TRUE(base::HasPrefix(hidden.error().message(), "qel: \"svc\" needs to be connected again: renewing"))
      << hidden.error().message();
  // Disconnected (as a new connection's start also leaves it), the row
  // asks for nothing more and calls go out as it says: without a token.
  ASSERT_TRUE(MCPDisconnect("svc").has_value());
  auto after = load();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->OAuthToken, "");
}

// A refusal that arrives after the row was given new tokens by someone
// else (a new connection, a renewal outside the lock) leaves them, and the
// call uses the new access token.
TEST_F(RenewalTest, RefusalAfterTheRowChangedKeepsTheNewTokens) {
  adapters::mcp::testing::ScriptedServer as;
  adapters::mcp::testing::Scripted slow{400, R"({"error":"invalid_grant"})"};
  slow.delay = 5000ms;
  as.On("/refused", slow);
  seed(as.URL("/refused"));
  base::Result<mcpregistry::Server> got = base::Fail(base::Error::New("not loaded"));
  std::thread loading([&] { got = load(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (as.Requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(as.Requests().size(), 1u);
  ASSERT_TRUE(storeLocalTokens("svc", {"other-access", "Bearer", 3600, "other-refresh", ""}).has_value());
  loading.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->OAuthToken, "other-access");
  storedMCPServer row = rowOf("svc");
  EXPECT_EQ(row.AuthState, "authorized");
  EXPECT_EQ(row.OAuthLastError, "");
  EXPECT_EQ(openSealed(row.OAuthRefresh, row.OAuthRefreshNonce).value_or(""), "other-refresh");
}

// A renewal whose reply arrives after the row changed under it (the user
// disconnected, or a new connection stored its own tokens) stores nothing:
// the row stays as that change left it, and the call goes on as the row
// now says.
TEST_F(RenewalTest, RenewalAfterTheRowChangedStoresNothing) {
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string wantState, wantRefresh, wantToken;
  };
  const Case cases[] = {
      {"disconnected", [] { ASSERT_TRUE(MCPDisconnect("svc").has_value()); }, "required", "", ""},
      {"connected again",
       [] {
         ASSERT_TRUE(storeLocalTokens("svc", {"other-access", "Bearer", 3600, "other-refresh", ""}).has_value());
       },
       "authorized", "other-refresh", "other-access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempHome home{"case"};
    adapters::mcp::testing::ScriptedServer as;
    adapters::mcp::testing::Scripted slow{200, R"({"access_token":"renewed","token_type":"Bearer",)"
                                               R"("expires_in":3600,"refresh_token":"renewed-refresh"})"};
    slow.delay = 5000ms;
    as.On("/token", slow);
    ASSERT_NO_FATAL_FAILURE(seed(as.URL("/token")));
    base::Result<mcpregistry::Server> got = base::Fail(base::Error::New("not loaded"));
    std::thread loading([&] { got = load(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (as.Requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(as.Requests().size(), 1u);
    c.change();
    loading.join();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->OAuthToken, c.wantToken);
    storedMCPServer row = rowOf("svc");
    EXPECT_EQ(row.AuthState, c.wantState);
    EXPECT_EQ(row.OAuthRefresh.empty() ? "" : openSealed(row.OAuthRefresh, row.OAuthRefreshNonce).value_or("?"),
              c.wantRefresh);
    EXPECT_EQ(row.OAuthAccess.empty() ? "" : openSealed(row.OAuthAccess, row.OAuthAccessNonce).value_or("?"),
              c.wantToken);
  }
}

// A reply without a refresh token keeps the stored one; one without an
// expiry removes it, and the token is used as it is from then on.
TEST_F(RenewalTest, ReplyWithoutRefreshOrExpiry) {
  adapters::mcp::testing::ScriptedServer as;
  as.On("/token", {200, R"({"access_token":"new-access","token_type":"bearer"})"});
  seed(as.URL("/token"));
  storedMCPServer before = rowOf("svc");
  auto got = load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->OAuthToken, "new-access");
  storedMCPServer after = rowOf("svc");
  EXPECT_EQ(after.OAuthRefresh, before.OAuthRefresh);
  EXPECT_EQ(after.OAuthExpiresAt, "");
  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->OAuthToken, "new-access");
  EXPECT_EQ(as.Requests().size(), 1u);
}

TEST(LocalRFC3339, WritesTheLocalOffset) {
  testsupport::ScopedEnv env;
  env.Set("TZ", "America/Sao_Paulo");
  tzset();
  auto t = *base::ParseRFC3339("2026-06-01T12:00:00.25Z");
  EXPECT_EQ(formatLocalRFC3339Nano(t), "2026-06-01T09:00:00.25-03:00");
  env.Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(formatLocalRFC3339Nano(t), "2026-06-01T12:00:00.25Z");
  env.Unset("TZ");
  tzset();
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// A probe that is answered leaves the row alone; a 401 without a challenge
// marks it "discovery_failed" with the reason; no reply says so.
TEST(ConnectStart, DiscoveryOutcomes) {
  testsupport::TempHome home("home");
  adapters::mcp::testing::ScriptedServer open, bare;
  open.On("/mcp", {200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"});
  bare.On("/mcp", {401, "no"});
  adapters::mcp::testing::RefusingPort down;
  ASSERT_TRUE(MCPServerAdd("open", open.URL(), "", "", "", "").has_value());
  ASSERT_TRUE(MCPServerAdd("bare", bare.URL(), "", "", "", "").has_value());
  ASSERT_TRUE(MCPServerAdd("down", down.URL(), "", "", "", "").has_value());
  const auto ctx = base::Context::Background();
  std::string before = testsupport::ReadAll(*mcpFilePath());

  auto got = MCPConnectStart(ctx, "open", kRedirect);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "qel: \"open\" does not ask for authorization — it may already work, or use a static key");
  got = MCPConnectStart(ctx, "down", kRedirect);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: could not reach \"down\": ")) << got.error().message();
  EXPECT_EQ(testsupport::ReadAll(*mcpFilePath()), before);

  got = MCPConnectStart(ctx, "bare", kRedirect);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: \"bare\" wants authorization but "))
      << got.error().message();
  storedMCPServer row = rowOf("bare");
  EXPECT_EQ(row.AuthState, "discovery_failed");
  EXPECT_FALSE(row.OAuthLastError.empty());
  EXPECT_NE(got.error().message().find(row.OAuthLastError), std::string::npos);

  got = MCPConnectStart(ctx, "nope", kRedirect);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "qel: no MCP server labeled \"nope\"");
  auto d = MCPDisconnect("nope");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "qel: no MCP server labeled \"nope\"");
}

// A refusal names the server only for an attempt this program started;
// the attempt is then spent, so a code for it is no longer taken.
TEST_F(ConnectTest, RefusalOfAnAttempt) {
  auto forged = MCPConnectRefused("never-issued");
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message(), "qel: this authorization link is no longer valid \u2014 start again");
  auto [state, code] = authorize();
  auto refused = MCPConnectRefused(state);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(*refused, "peer");
  EXPECT_FALSE(MCPConnectRefused(state).has_value());
  EXPECT_FALSE(MCPConnectComplete(ctx_, state, code).has_value());
  EXPECT_TRUE(rowOf("peer").OAuthAccess.empty());
}

}  // namespace
}  // namespace qel
