// Authorization discovery, client registration and token requests against
// local servers of ours on loopback addresses.
#include <gtest/gtest.h>

#include "adapters/mcp/discovery.h"
#include "adapters/mcp/mcp_internal.h"
#include "adapters/mcp/scripted_server_testing.h"
#include "base/text.h"
#include "httpclient/httpclient.h"

namespace adapters::mcp {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::Scripted;
using testing::ScriptedServer;

// Default settings have a zero Timeout, so tests that pass none run under OAuthRequestTimeout.
OAuthClient client(HTTPClient http = {}) { return NewOAuthClientWithHTTPClient(http); }

AuthRequirement discover(std::string_view endpoint, std::string_view www) {
  return client().DiscoverAuth(base::Context::Background(), endpoint, www);
}

// `extra` is pasted directly behind the server list and must bring its own leading comma: {"u"}
// with `,"x":1` gives {"resource":"r","authorization_servers":["u"],"x":1}.
std::string resourceDoc(const std::vector<std::string>& servers, std::string_view extra = "") {
  std::string list;
  for (const auto& s : servers) {
    if (!list.empty()) list += ',';
    list += base::Quote(s);
  }
  return fmt::format(R"({{"resource":"r","authorization_servers":[{}]{}}})", list, extra);
}

// The metadata of an authorization server whose endpoints sit on `base`.
std::string serverDoc(std::string_view base, std::string_view registration = "/register") {
  // The comma belongs to the optional member, so an empty `registration` drops both and the
  // document stays valid JSON.
  std::string reg = registration.empty() ? "" : fmt::format(R"(,"registration_endpoint":"{}{}")", base, registration);
  return fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/authorize","token_endpoint":"{0}/token"{1}}})",
                     base, reg);
}

// The challenge names its own metadata address, so the well-known path of the endpoint must not be
// asked. The padding blanks inside the quotes have to be trimmed before the address is used.
TEST(DiscoverAuthTest, FollowsTheChallengesMetadataURL) {
  ScriptedServer srv;
  // The scope "x" must not survive: the challenge brings scopes of its own, and those replace this
  // list.
  srv.On("/custom/prm", {200, resourceDoc({srv.URL("/tenant")}, R"(,"scopes_supported":["x"])")});
  srv.On("/.well-known/oauth-authorization-server/tenant", {200, serverDoc(srv.URL())});
  // The scope mixes a comma with a blank, a tab and two trailing commas. Splitting must still give
  // exactly three words and no empty ones.
  const std::string www =
      fmt::format(R"(Bearer error="invalid_token", resource_metadata="  {}  ", scope="read, write	admin,,")",
                  srv.URL("/custom/prm"));

  AuthRequirement req = discover(srv.URL("/mcp"), www);
  EXPECT_EQ(req.DiscoveryState, "required");
  EXPECT_EQ(req.FailureReason, "");
  EXPECT_EQ(req.ResourceMetadataURL, srv.URL("/custom/prm"));
  EXPECT_EQ(req.ServerMeta.TokenEndpoint, srv.URL("/token"));
  EXPECT_EQ(req.ServerMeta.RegistrationEndpoint, srv.URL("/register"));
  EXPECT_EQ(req.ResourceMeta.ScopesSupported, (std::vector<std::string>{"read", "write", "admin"}));
  EXPECT_EQ(req.Scope(), "read write admin");
  // The exact list shows both the order, resource metadata before server metadata, and that
  // nothing else was requested.
  EXPECT_EQ(srv.Lines(),
            (std::vector<std::string>{"GET /custom/prm", "GET /.well-known/oauth-authorization-server/tenant"}));
  for (const auto& r : srv.Requests()) {
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

// A realm alone says nothing about where the metadata is, so the address is derived from the
// endpoint, its path /mcp placed behind the well-known prefix.
TEST(DiscoverAuthTest, WithoutAMetadataURLReadsTheWellKnownPathOfTheEndpoint) {
  ScriptedServer srv;
  srv.On("/.well-known/oauth-protected-resource/mcp",
         {200, resourceDoc({srv.URL()}, R"(,"scopes_supported":["tools:read","tools:write"])")});
  // This issuer has no path, so nothing follows the well-known name.
  srv.On("/.well-known/oauth-authorization-server", {200, serverDoc(srv.URL())});

  AuthRequirement req = discover(srv.URL("/mcp"), R"(Bearer realm="mcp")");
  EXPECT_EQ(req.DiscoveryState, "required") << req.FailureReason;
  EXPECT_EQ(req.ResourceMetadataURL, srv.URL("/.well-known/oauth-protected-resource/mcp"));
  // Without a scope in the challenge the metadata's own list stays.
  EXPECT_EQ(req.Scope(), "tools:read tools:write");
  EXPECT_EQ(srv.Lines(), (std::vector<std::string>{"GET /.well-known/oauth-protected-resource/mcp",
                                                   "GET /.well-known/oauth-authorization-server"}));
}

// Three servers are listed: /a answers 500, while /b and /c would both do. The result must come
// from /b, and /c must not be asked at all.
TEST(DiscoverAuthTest, TriesTheAuthorizationServersInOrder) {
  ScriptedServer srv;
  srv.On("/prm", {200, resourceDoc({srv.URL("/a"), srv.URL("/b"), srv.URL("/c")})});
  srv.On("/.well-known/oauth-authorization-server/a", {500, "boom", "text/plain"});
  srv.On("/.well-known/oauth-authorization-server/b", {200, serverDoc(srv.URL("/b"))});
  srv.On("/.well-known/oauth-authorization-server/c", {200, serverDoc(srv.URL("/c"))});
  const std::string www = fmt::format(R"(Bearer resource_metadata="{}")", srv.URL("/prm"));

  AuthRequirement req = discover(srv.URL("/mcp"), www);
  EXPECT_EQ(req.DiscoveryState, "required") << req.FailureReason;
  EXPECT_EQ(req.ServerMeta.Issuer, srv.URL("/b"));
  EXPECT_EQ(srv.Lines(), (std::vector<std::string>{"GET /prm", "GET /.well-known/oauth-authorization-server/a",
                                                   "GET /.well-known/oauth-authorization-server/b"}));

  // When none can be read, the reason names the last one tried.
  srv.On("/.well-known/oauth-authorization-server/b",
         {200, R"({"authorization_endpoint":"https://as.example/a","token_endpoint":"http://as.example/t"})"});
  // Now /b is read but refused by the parser, because its token_endpoint is plain http on a host
  // that is not local, and /c answers 404. The reason must be that of /c, the later failure, not
  // of /b.
  srv.On("/.well-known/oauth-authorization-server/c", {404, "no", "text/plain"});
  req = discover(srv.URL("/mcp"), www);
  EXPECT_EQ(req.DiscoveryState, "discovery_failed");
  EXPECT_EQ(req.FailureReason, "none of the server's authorization servers could be reached: " +
                                   srv.URL("/.well-known/oauth-authorization-server/c") + " returned 404");
  // This time /c is served but does not parse, which shows that a parser's error becomes the
  // reason just as a failed fetch does.
  srv.On("/.well-known/oauth-authorization-server/c", {200, R"({"authorization_endpoint":"http://as.example/a"})"});
  req = discover(srv.URL("/mcp"), www);
  EXPECT_EQ(req.FailureReason,
            "none of the server's authorization servers could be reached: invalid protected-resource metadata: "
            "authorization_endpoint \"http://as.example/a\" is not an https URL");
}

// The cases stop DiscoverAuth at successive steps: no Bearer challenge, no address to derive, a
// fetch that fails, and a document that the parser refuses.
TEST(DiscoverAuthTest, FailureReasons) {
  ScriptedServer srv;
  srv.On("/prm-empty", {200, R"({"resource":"r","authorization_servers":[]})"});
  srv.On("/prm-plain", {200, resourceDoc({"http://as.example"})});
  srv.On("/prm-broken", {200, "<html>"});
  // One byte above the limit. The body is nothing but blanks, so without the size check the case
  // would fail in the parser and with another text.
  srv.On("/prm-huge", {200, std::string(MaxOAuthReplyBytes + 1, ' ')});
  auto www = [&](std::string_view url) { return fmt::format(R"(Bearer resource_metadata="{}")", url); };
  const std::string no_bearer =
      "the server refused us but did not offer a Bearer challenge, so there is nothing to authorize against";
  // The endpoint "::no scheme" comes with a bare "Bearer": the challenge is valid but names no
  // address, and none can be derived from such an endpoint.
  struct Case {
    std::string endpoint, www, want;
  } cases[] = {
      {srv.URL("/mcp"), "", no_bearer},
      {srv.URL("/mcp"), "   ", no_bearer},
      {srv.URL("/mcp"), R"(Basic realm="x")", no_bearer},
      {"::no scheme", "Bearer", "the server did not say where to authorize"},
      {srv.URL("/mcp"), www(srv.URL("/missing")),
       "could not read the server's authorization metadata: " + srv.URL("/missing") + " returned 404"},
      {srv.URL("/mcp"), www(srv.URL("/prm-huge")),
       "could not read the server's authorization metadata: the reply from " + srv.HostPort() +
           " exceeds 262144 bytes"},
      {srv.URL("/mcp"), www(srv.URL("/prm-empty")),
       "the server's authorization metadata is unusable: invalid protected-resource metadata: no "
       "authorization_servers"},
      {srv.URL("/mcp"), www(srv.URL("/prm-plain")),
       "the server's authorization metadata is unusable: invalid protected-resource metadata: authorization "
       "server \"http://as.example\" is not an https URL"},
      {srv.URL("/mcp"), www(srv.URL("/prm-broken")),
       "the server's authorization metadata is unusable: invalid protected-resource metadata: "},
  };
  for (const auto& c : cases) {
    AuthRequirement req = discover(c.endpoint, c.www);
    EXPECT_EQ(req.DiscoveryState, "discovery_failed") << c.www;
    // A `want` ending in ": " is compared as a prefix, since what follows is the JSON parser's own
    // wording.
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(req.FailureReason, c.want)) << req.FailureReason;
    } else {
      EXPECT_EQ(req.FailureReason, c.want) << c.www;
    }
  }
}

// The challenge comes from the server being probed; the address it names
// is not fetched unless it holds to the https rule (or is the probed
// server's own origin) and passes the outbound URL guard.
TEST(DiscoverAuthTest, ChecksTheChallengesMetadataURLBeforeFetchingIt) {
  // A server on another loopback address, reached over plain http like
  // any host other than 127.0.0.1, ::1 and localhost.
  ScriptedServer other("127.0.0.2");
  // This server's plain http addresses pass the https rule, which those of `other` do not; the
  // cases below depend on that difference.
  ScriptedServer as;
  other.On("/prm", {200, resourceDoc({as.URL()})});
  as.On("/.well-known/oauth-authorization-server", {200, serverDoc(as.URL())});
  auto www = [](std::string_view url) { return fmt::format(R"(Bearer resource_metadata="{}")", url); };

  // The first two addresses fail the https rule, one by its host and one by its scheme. The third
  // is https and gets past that rule, so its refusal comes from the URL guard.
  struct Case {
    std::string endpoint, metadata, want;
  } cases[] = {
      {as.URL("/mcp"), other.URL("/prm"),
       "the server's authorization metadata address is unusable: " + base::Quote(other.URL("/prm")) +
           " is not an https URL"},
      {as.URL("/mcp"), "ftp://127.0.0.1/prm",
       "the server's authorization metadata address is unusable: \"ftp://127.0.0.1/prm\" is not an https URL"},
      {as.URL("/mcp"), "https://user:pw@" + as.HostPort() + "/prm",
       "the server's authorization metadata address is unusable: url must not embed credentials"},
  };
  for (const auto& c : cases) {
    AuthRequirement req = discover(c.endpoint, www(c.metadata));
    EXPECT_EQ(req.DiscoveryState, "discovery_failed");
    EXPECT_EQ(req.FailureReason, c.want);
    // The address is recorded only once it has been accepted, so the record does not repeat a
    // refused one here.
    EXPECT_EQ(req.ResourceMetadataURL, "");
  }
  // The reasons alone would not show when the check ran; the empty request lists prove that it
  // came before any fetch.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(as.Requests().empty());

  // The probed server's own origin may name its metadata over plain http.
  AuthRequirement req = discover(other.URL("/mcp"), www(other.URL("/prm")));
  // The metadata address is the one that the first case refused. Only the endpoint has changed and
  // now shares its origin, which lifts the https rule.
  EXPECT_EQ(req.DiscoveryState, "required") << req.FailureReason;
  // One request is right here: the authorization server's document is read from `as`, whose
  // address the metadata names.
  EXPECT_EQ(other.Lines(), std::vector<std::string>{"GET /prm"});
}

// The reply is a 201 and holds a client_secret. Registration succeeds with any status below 400,
// and only the id is handed back.
TEST(RegisterClientTest, RegistersAPublicClient) {
  ScriptedServer srv;
  srv.On("/register", {201, R"j({"client_id":"abc-123","client_secret":"ignored","client_name":"qel (local)"})j"});
  auto id = client().RegisterClient(base::Context::Background(), srv.URL("/register"), "qel (local)",
                                    "http://127.0.0.1:9/vault/mcp/oauth/callback");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "abc-123");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // Comparing the raw text fixes the order of the members and shows that redirect_uris and
  // response_types are arrays even with one element.
  EXPECT_EQ(got[0].body, R"j({"client_name":"qel (local)","grant_types":["authorization_code","refresh_token"],)j"
                         R"("redirect_uris":["http://127.0.0.1:9/vault/mcp/oauth/callback"],"response_types":["code"],)"
                         R"("token_endpoint_auth_method":"none"})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
}

// The two cases with a blank endpoint fail before anything is sent, the next four get a reply
// below 400 without a usable id, and the last two are refused by status. The body of 250
// characters shows the cut: 200 are kept, followed by "…".
TEST(RegisterClientTest, Failures) {
  ScriptedServer srv;
  const std::string no_id = "the authorization server's registration reply carried no client_id";
  struct Case {
    std::string endpoint;
    Scripted reply;
    std::string want;
  } cases[] = {
      {"", {}, "this server does not support automatic client registration — an operator must supply a client id"},
      {"  \t", {}, "this server does not support automatic client registration — an operator must supply a client id"},
      {srv.URL("/register"), {201, R"({"client_secret":"s"})"}, no_id},
      {srv.URL("/register"), {201, R"({"client_id":""})"}, no_id},
      {srv.URL("/register"), {200, "registered!", "text/plain"}, no_id},
      {srv.URL("/register"), {201, R"({"client_id":7})"}, no_id},
      {srv.URL("/register"),
       {400, R"({"error":"invalid_client_metadata"})"},
       R"(the authorization server refused registration (400): {"error":"invalid_client_metadata"})"},
      {srv.URL("/register"),
       {503, std::string(250, 'z'), "text/plain"},
       "the authorization server refused registration (503): " + std::string(200, 'z') + "…"},
  };
  // The server keeps the requests of earlier cases, so this is a running total that grows by one
  // for each case with an endpoint. A comparison with 0 or 1 would not do.
  size_t sent = 0;
  for (const auto& c : cases) {
    srv.On("/register", c.reply);
    auto id = client().RegisterClient(base::Context::Background(), c.endpoint, "qel (local)", "http://127.0.0.1:9/cb");
    ASSERT_FALSE(id) << c.reply.body;
    EXPECT_EQ(id.error().message(), c.want);
    // Uses the same blank test as RegisterClient, so "  \t" counts as no endpoint here too.
    if (!base::IsBlank(c.endpoint)) ++sent;
    EXPECT_EQ(srv.Requests().size(), sent) << "a registration without an endpoint sends nothing";
  }
}

TEST(TokenRequestTest, SendsTheFormsInKeyOrder) {
  ScriptedServer srv;
  // The token type is in lower case on purpose: it is compared with "Bearer" without regard to
  // case.
  srv.On("/token", {200, R"({"access_token":"at","token_type":"bearer","expires_in":3600,"refresh_token":"rt"})"});
  auto c = client();
  auto code = c.ExchangeCode(base::Context::Background(), srv.URL("/token"), "the code", "http://127.0.0.1:9/cb",
                             "client-1", "verifier~1");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->AccessToken, "at");
  EXPECT_EQ(code->RefreshToken, "rt");
  EXPECT_EQ(code->ExpiresIn, 3600);
  // The refresh token holds characters with a meaning in forms. Unescaped, "+" would be read as a
  // blank and "=" could be taken for a separator.
  auto refreshed = c.Refresh(base::Context::Background(), srv.URL("/token"), "rt/+=", "client-1");
  ASSERT_TRUE(refreshed) << refreshed.error().message();

  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 2u);
  // The keys come out sorted, whatever order the arguments had. The blank in "the code" becomes
  // "+", while "~" stays as it is.
  EXPECT_EQ(got[0].body,
            "client_id=client-1&code=the+code&code_verifier=verifier~1&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb");
  EXPECT_EQ(got[1].body, "client_id=client-1&grant_type=refresh_token&refresh_token=rt%2F%2B%3D");
  // Both grants identify the client by client_id in the body alone, hence no Authorization header.
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/token");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

// Each error format of a token endpoint, and whether a refresh that meets
// it means the refresh token is refused (reset the connection) or only
// that this attempt failed (keep the tokens).
TEST(TokenRequestTest, ErrorFormatsAndWhichOnesAreRefusals) {
  ScriptedServer srv;
  // Longer than the 200 characters that an error message quotes: the 27 characters of markup in
  // front and 173 of the "#" signs remain.
  const std::string page = "<!doctype html><html><body>" + std::string(300, '#') + "</body></html>";
  // `refused` is true only when two things hold: the body carries an error code and the status is
  // a 4xx other than 408 and 429. The HTML page with 400 misses the first, "slow_down" with 429
  // the second. The last two cases have status 200 and fail in the token parser.
  struct Case {
    Scripted reply;
    std::string want;
    bool refused;
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, "the authorization server refused the request (invalid_grant)", true},
      {{400, R"({"error":"invalid_grant","error_description":"refresh token expired"})"},
       "the authorization server refused the request (invalid_grant: refresh token expired)",
       true},
      {{401, R"({"error":"invalid_client","error_description":"unknown client"})"},
       "the authorization server refused the request (invalid_client: unknown client)",
       true},
      {{400, page, "text/html"}, "the authorization server returned 400: " + page.substr(0, 200) + "…", false},
      {{400, R"({"error":""})"}, R"(the authorization server returned 400: {"error":""})", false},
      {{400, R"({"error":5})"}, R"(the authorization server returned 400: {"error":5})", false},
      {{500, R"({"error":"server_error"})"}, "the authorization server refused the request (server_error)", false},
      {{503, "down for maintenance", "text/plain"},
       "the authorization server returned 503: down for maintenance",
       false},
      {{429, R"({"error":"slow_down"})"}, "the authorization server refused the request (slow_down)", false},
      {{408, R"({"error":"timeout"})"}, "the authorization server refused the request (timeout)", false},
      {{200, R"({"access_token":"  "})"}, "token response carries no access_token", false},
      {{200, R"({"access_token":"a","token_type":"mac"})"}, R"(token type "mac" is not Bearer)", false},
  };
  for (const auto& c : cases) {
    srv.On("/token", c.reply);
    auto got = client().Refresh(base::Context::Background(), srv.URL("/token"), "rt", "client-1");
    ASSERT_FALSE(got) << c.reply.body;
    EXPECT_EQ(got.error().message(), c.want);
    // The text cannot tell the two kinds apart, as "invalid_grant" with 400 and "server_error"
    // with 500 read alike. Only Is shows whether the tokens should be given up.
    EXPECT_EQ(got.error().Is(ErrTokenRefused), c.refused) << c.want;
    // The code exchange shares postForm with the refresh, so the same reply must give the same
    // message.
    auto exchanged = client().ExchangeCode(base::Context::Background(), srv.URL("/token"), "code",
                                           "http://127.0.0.1:9/cb", "client-1", "v");
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error().message(), c.want);
  }
  // Stands outside the table because only the start of the message is fixed; the rest is the JSON
  // parser's wording.
  srv.On("/token", {200, "not json", "text/plain"});
  auto got = client().Refresh(base::Context::Background(), srv.URL("/token"), "rt", "client-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "token response is not JSON: ")) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrTokenRefused));
}

// A refresh that cannot reach the token endpoint, or gets no answer in
// time, is not a refusal: the caller keeps its tokens.
TEST(TokenRequestTest, TransportFailuresAreNotRefusals) {
  // The connection itself is refused, so there is neither a status nor a body to judge.
  RefusingPort refused;
  auto got = client().Refresh(base::Context::Background(), refused.URL("/token"), "rt", "client-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "could not reach " + refused.HostPort() + ": "))
      << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrTokenRefused));

  ScriptedServer slow;
  // The reply is held back for 20 seconds, while the client below allows only 300 ms.
  slow.On("/token", {200, R"({"access_token":"late"})", "application/json", {}, 20s});
  auto start = std::chrono::steady_clock::now();
  got = client(HTTPClient{300ms}).Refresh(base::Context::Background(), slow.URL("/token"), "rt", "client-1");
  // The bound lies between the two times: far above 300 ms, so a slow machine passes, and below 20
  // s, so waiting for the reply would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(httpclient::ErrTimeout)) << got.error().message();
  // The time ran out before any part of the body arrived, so the text says "could not reach" and
  // not "could not read the reply from".
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "could not reach " + slow.HostPort() + ": "))
      << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrTokenRefused));

  // A cancelled caller ends the request too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call starts, so the error has to come from the context. The client's own
  // time-out would give ErrTimeout instead.
  cancel();
  got = client().Refresh(ctx, slow.URL("/token"), "rt", "client-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrTokenRefused));
}

// Every request to an authorization server is bounded by the client's
// time-out: metadata, registration and the code exchange as well.
TEST(OAuthClientTest, EveryRequestHasATimeout) {
  // Only an unset time-out is replaced; a value that the caller chose is kept, be it shorter or
  // longer than the default.
  EXPECT_EQ(withRequestTimeout(HTTPClient{}).Timeout, OAuthRequestTimeout);
  EXPECT_EQ(withRequestTimeout(HTTPClient{5s}).Timeout, 5s);

  ScriptedServer slow;
  // The delay is set on each path that the three calls ask for, so a request without a bound would
  // wait the full 20 seconds.
  for (const char* path : {"/prm", "/register", "/token"}) slow.On(path, {200, "{}", "application/json", {}, 20s});
  auto c = client(HTTPClient{300ms});
  const auto bg = base::Context::Background();
  const std::string unreachable = "could not reach " + slow.HostPort() + ": ";

  auto start = std::chrono::steady_clock::now();
  AuthRequirement req = c.DiscoverAuth(bg, slow.URL("/mcp"), R"(Bearer resource_metadata=")" + slow.URL("/prm") + "\"");
  // DiscoverAuth returns no error to test with Is, so the time-out can be seen only in the text.
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(req.FailureReason.rfind("could not read the server's authorization metadata: " + unreachable, 0), 0u)
      << req.FailureReason;
  auto id = c.RegisterClient(bg, slow.URL("/register"), "qel (local)", "http://127.0.0.1:9/cb");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(httpclient::ErrTimeout)) << id.error().message();
  auto code = c.ExchangeCode(bg, slow.URL("/token"), "code", "http://127.0.0.1:9/cb", "c", "v");
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().Is(httpclient::ErrTimeout)) << code.error().message();
  // Three requests of 300 ms come to about one second. If just one of them waited for its reply,
  // the total would pass 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(OAuthClientTest, RepliesAreReadUpToTheLimit) {
  ScriptedServer srv;
  const std::string head = R"({"access_token":")";
  const std::string tail = R"(","token_type":"Bearer"})";
  // The token fills the room that the 17 bytes of `head` and the 24 of `tail` leave: 262144 - 41 =
  // 262103 characters. The body thus ends exactly on the limit, which must still be accepted.
  const std::string exact = head + std::string(MaxOAuthReplyBytes - head.size() - tail.size(), 't') + tail;
  ASSERT_EQ(exact.size(), 262144u);

  srv.On("/token", {200, exact});
  auto got = client().Refresh(base::Context::Background(), srv.URL("/token"), "rt", "c");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessToken.size(), MaxOAuthReplyBytes - head.size() - tail.size());

  // One blank more leaves the JSON valid, but the limit counts bytes, so the reply is refused for
  // its length before it is parsed.
  srv.On("/token", {200, exact + " "});
  got = client().Refresh(base::Context::Background(), srv.URL("/token"), "rt", "c");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the reply from " + srv.HostPort() + " exceeds 262144 bytes");
  // An oversized reply says nothing about the grant, so the caller keeps its tokens.
  EXPECT_FALSE(got.error().Is(ErrTokenRefused));

  // The record is complete within its first bytes and only blanks run past the limit. The
  // registration still fails, because a truncated reply is not used in part.
  srv.On("/register", {201, R"({"client_id":"x"})" + std::string(MaxOAuthReplyBytes, ' ')});
  auto id = client().RegisterClient(base::Context::Background(), srv.URL("/register"), "n", "http://127.0.0.1:9/cb");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "the reply from " + srv.HostPort() + " exceeds 262144 bytes");
}

}  // namespace
}  // namespace adapters::mcp
