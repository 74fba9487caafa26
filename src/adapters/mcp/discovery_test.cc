// The tools/list probe against MCP servers of ours on 127.0.0.1.
#include "adapters/mcp/discovery.h"

#include <gtest/gtest.h>

#include "adapters/mcp/mcp_internal.h"
#include "adapters/mcp/scripted_server_testing.h"
#include "base/text.h"
#include "httpclient/httpclient.h"

namespace adapters::mcp {
namespace {

using namespace std::chrono_literals;
using mcpregistry::Server;
using testing::RefusingPort;
using testing::Scripted;
using testing::ScriptedServer;

// Builds an active server record. All arguments after the URL default to no credentials, so a case
// spells out only what it is about.
Server server(std::string baseURL, std::string kind = "none", std::string secret = "", std::string header = "",
              std::string oauth = "") {
  Server s;
  s.Label = "docs";
  s.BaseURL = std::move(baseURL);
  s.AuthKind = std::move(kind);
  s.Secret = std::move(secret);
  s.AuthHeaderName = std::move(header);
  s.OAuthToken = std::move(oauth);
  s.Status = "active";
  return s;
}

// A default HTTPClient sets no time-out, so the Discoverer puts in its own. The background context
// brings no deadline, which leaves the client's time-out as the limit on the probe.
base::Result<std::vector<DiscoveredTool>> probe(const Server& s, HTTPClient http = {}) {
  return NewDiscovererWithHTTPClient(http).ListTools(base::Context::Background(), s);
}

// The text must be a JSON array, as it is pasted in unchanged. Doubled braces are fmt's way to
// write single ones.
std::string toolsReply(std::string_view tools) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"tools":{}}}}})", tools);
}

TEST(DiscovererTest, SendsTheProbeWithTheServersCredential) {
  ScriptedServer srv;
  srv.On("/mcp", {200, toolsReply("[]")});
  // The cases cover the base URL's trailing slashes, a bearer secret that is sent trimmed, a
  // secret sent bare under the header the record names, and an OAuth token that wins over a static
  // secret when the record has both.
  struct Case {
    Server s;
    std::string header, value;  // the credential header expected, "" for none
  } cases[] = {
      {server(srv.URL() + "///"), "", ""},
      {server(srv.URL(), "bearer", " s3cret "), "Authorization", "Bearer s3cret"},
      {server(srv.URL(), "header", "k-1", "x-api-key"), "X-Api-Key", "k-1"},
      {server(srv.URL(), "bearer", "static", "", "oauth-token"), "Authorization", "Bearer oauth-token"},
  };
  for (const auto& c : cases) {
    auto tools = probe(c.s);
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_TRUE(tools->empty());
  }
  auto got = srv.Requests();
  // Exactly one request for each probe, so nothing was retried. The loop below also needs the
  // equal counts, since it pairs requests and cases by index.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].s.BaseURL + " " + cases[i].s.AuthKind);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/mcp");
    EXPECT_EQ(got[i].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].Header("Accept"), "application/json");
    // Without credentials neither header may be there at all; looking for an empty value would not
    // tell an absent header from an empty one.
    if (cases[i].header.empty()) {
      EXPECT_FALSE(got[i].HasHeader("Authorization"));
      EXPECT_FALSE(got[i].HasHeader("X-Api-Key"));
    } else {
      EXPECT_EQ(got[i].Header(cases[i].header), cases[i].value);
    }
  }
}

TEST(DiscovererTest, RefusesABaseURLBeforeSendingAnything) {
  // Spaces and the empty text share a message because the URL is trimmed before it is tested. The
  // other texts come from the URL check and are compared whole: ListTools hands them on without a
  // prefix of its own.
  struct Case {
    std::string base, want;
  } cases[] = {
      {"   ", "this server has no base URL"},
      {"", "this server has no base URL"},
      {"http://user:pw@127.0.0.1:1", "url must not embed credentials"},
      {"ftp://127.0.0.1:1", "url scheme must be http or https, got \"ftp\""},
      {"http://:8080", "url must include a host"},
  };
  for (const auto& c : cases) {
    auto tools = probe(server(c.base));
    ASSERT_FALSE(tools) << c.base;
    EXPECT_EQ(tools.error().message(), c.want) << c.base;
  }
}

TEST(DiscovererTest, RepliesAndTheirErrors) {
  ScriptedServer srv;
  const std::string endpoint = srv.URL("/mcp");
  // 306 bytes, more than the 200 that an error message quotes, so the expected text has "<html>",
  // 194 of the letters and the mark for the cut.
  const std::string long_page = "<html>" + std::string(300, 'x');
  // A null result and a result without tools both mean an empty list, while a missing result is an
  // error. "[1]" is valid JSON but no object, so it is reported like a page of HTML. A 404 gets
  // its own advice and leaves the body out; the other failing statuses quote it.
  struct Case {
    Scripted reply;
    std::string want;  // the error's text; "" for success with no tools
  } cases[] = {
      {{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
       "the server refused tools/list: Method not found"},
      {{200, R"({"jsonrpc":"2.0","id":1,"result":null})"}, ""},
      {{200, R"({"jsonrpc":"2.0","id":7,"result":{}})"}, ""},
      {{200, R"({"jsonrpc":"2.0","id":1})"}, "could not read the server's tool list: unexpected end of JSON input"},
      {{200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":3}]}})"},
       "could not read the server's tool list: json: cannot read number 3 into field DiscoveredTool.name (a string)"},
      {{200, "<html>hello</html>", "text/html"}, "the server's reply was not JSON-RPC: <html>hello</html>"},
      {{200, "[1]"}, "the server's reply was not JSON-RPC: [1]"},
      {{200, ""}, "the server's reply was not JSON-RPC: "},
      {{404, "nope", "text/plain"}, "no MCP endpoint at " + endpoint + " (404 Not Found) — check the server's URL"},
      {{500, long_page, "text/html"},
       "the server returned 500 Internal Server Error: " + long_page.substr(0, 200) + "…"},
      {{405, "use POST", "text/plain"}, "the server returned 405 Method Not Allowed: use POST"},
  };
  for (const auto& c : cases) {
    // The new reply takes the place of the previous one for this path, so one server does for all
    // cases.
    srv.On("/mcp", c.reply);
    auto tools = probe(server(srv.URL()));
    if (c.want.empty()) {
      ASSERT_TRUE(tools) << c.reply.body << ": " << tools.error().message();
      EXPECT_TRUE(tools->empty());
    } else {
      ASSERT_FALSE(tools) << c.reply.body;
      EXPECT_EQ(tools.error().message(), c.want);
      // The payload is how a caller recognises a request for authorization, so no other failure
      // may carry it.
      EXPECT_EQ(tools.error().As<ChallengeError>(), nullptr);
    }
  }
}

TEST(DiscovererTest, UnauthorizedAndForbiddenAreChallenges) {
  ScriptedServer srv;
  const std::string endpoint = srv.URL("/mcp");
  const std::string challenge = R"(Bearer resource_metadata="https://as.example/prm", scope="a b")";
  // The header picks the wording, not the status: with a challenge both 401 and 403 ask the user
  // to connect an account, without one both say that the credentials were rejected. That holds
  // although each of these probes sends a bearer key.
  struct Case {
    int status;
    std::string www;
    std::string want_status, want_text;
  } cases[] = {
      {401, "", "401 Unauthorized",
       "the server rejected our credentials (401 Unauthorized) — check this server's auth settings"},
      {401, challenge, "401 Unauthorized",
       "the server requires authorization (401 Unauthorized) — connect an account to use it"},
      {403, challenge, "403 Forbidden",
       "the server requires authorization (403 Forbidden) — connect an account to use it"},
      {403, "", "403 Forbidden",
       "the server rejected our credentials (403 Forbidden) — check this server's auth settings"},
  };
  for (const auto& c : cases) {
    Scripted reply{c.status, R"({"error":"invalid_token"})"};
    // Left out altogether when empty, so that those cases test a reply without the header, for
    // which the payload's field must be "".
    if (!c.www.empty()) reply.headers.emplace("WWW-Authenticate", c.www);
    srv.On("/mcp", reply);
    auto tools = probe(server(srv.URL(), "bearer", "old-key"));
    ASSERT_FALSE(tools);
    const auto* ce = tools.error().As<ChallengeError>();
    ASSERT_NE(ce, nullptr) << tools.error().message();
    EXPECT_EQ(ce->Status, c.want_status);
    EXPECT_EQ(ce->WWWAuthenticate, c.www);
    // The endpoint is the full address that was probed, with "/mcp", and not the base URL of the
    // record.
    EXPECT_EQ(ce->Endpoint, endpoint);
    EXPECT_EQ(tools.error().message(), c.want_text);
    EXPECT_EQ(ce->Message(), c.want_text);
  }
}

TEST(DiscovererTest, KeepsNamedToolsTrimmedInOrder) {
  ScriptedServer srv;
  // Of the five entries, the ones with a blank, an empty and a missing name are dropped. A missing
  // name reads as empty and does not spoil the rest of the list.
  srv.On("/mcp", {200, toolsReply(R"([
      {"name":"  search  ","description":"Finds","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
      {"name":"   ","description":"blank"},
      {"name":""},
      {"description":"nameless"},
      {"name":"write","annotations":{"readOnlyHint":false}}])")});
  auto tools = probe(server(srv.URL()));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "search");
  EXPECT_EQ((*tools)[0].Description, "Finds");
  // The schema is handed on as JSON text and not interpreted.
  EXPECT_EQ((*tools)[0].InputSchema, R"({"type":"object"})");
  EXPECT_TRUE((*tools)[0].ReadOnly());
  EXPECT_EQ((*tools)[1].Name, "write");
  EXPECT_FALSE((*tools)[1].ReadOnly());
}

TEST(DiscovererTest, ReadsAToolListOfExactlyTheLimitAndNoMore) {
  ScriptedServer srv;
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"big","description":")";
  const std::string tail = R"("}]}})";
  // The padding is the limit less the two ends, which makes the whole reply exactly 2 * 1024 *
  // 1024 = 2097152 bytes, the largest size still accepted.
  const std::string exact = head + std::string(MaxToolListBytes - head.size() - tail.size(), 'd') + tail;
  ASSERT_EQ(exact.size(), 2097152u);
  // The extra byte is a space, which leaves the JSON valid, so the size is the only thing that can
  // be refused.
  const std::string over = exact + " ";
  const std::string too_long = "the server's tool list exceeds 2097152 bytes";

  srv.On("/mcp", {200, exact});
  auto tools = probe(server(srv.URL()));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Description.size(), MaxToolListBytes - head.size() - tail.size());

  srv.On("/mcp", {200, over});
  tools = probe(server(srv.URL()));
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), too_long);

  // The size is tested before the status: no challenge comes of it.
  Scripted unauthorized{401, over};
  // Within the limit this header would turn the 401 into a challenge, which makes the missing
  // payload below a real test of the order.
  unauthorized.headers.emplace("WWW-Authenticate", "Bearer");
  srv.On("/mcp", unauthorized);
  tools = probe(server(srv.URL()));
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), too_long);
  EXPECT_EQ(tools.error().As<ChallengeError>(), nullptr);
}

TEST(DiscovererTest, AServerThatDoesNotAnswerFailsTheProbe) {
  // Without a time-out of its own the probe would wait as long as the
  // server holds the reply.
  EXPECT_EQ(withRequestTimeout(HTTPClient{}).Timeout, OAuthRequestTimeout);

  ScriptedServer srv;
  // The reply is held for 20 seconds against a time-out of 300 milliseconds. The bound of 10
  // seconds further down lies well between the two: a slow machine still passes, while a probe
  // that waits for the reply does not.
  srv.On("/mcp", {200, toolsReply("[]"), "application/json", {}, 20s});
  // The steady clock is not moved by changes of the system time, so the measured span can be
  // relied on.
  auto start = std::chrono::steady_clock::now();
  auto tools = probe(server(srv.URL()), HTTPClient{300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tools);
  // The time-out must still be found under the message that ListTools wraps around it.
  EXPECT_TRUE(tools.error().Is(httpclient::ErrTimeout)) << tools.error().message();
  EXPECT_TRUE(base::HasPrefix(tools.error().message(), "could not reach the server at " + srv.URL("/mcp") + ": "))
      << tools.error().message();
  EXPECT_LT(took, 10s);

  // A refused connection gets the same opening words as a time-out, as no reply came in either
  // case.
  RefusingPort refused;
  tools = probe(server(refused.URL()));
  ASSERT_FALSE(tools);
  EXPECT_TRUE(base::HasPrefix(tools.error().message(), "could not reach the server at " + refused.URL("/mcp") + ": "))
      << tools.error().message();
}

TEST(DiscoveredToolTest, ReadOnlyOnlyWhenTheHintIsTrue) {
  // Only the JSON boolean true counts, and only inside an object: the string "true", the number 1,
  // a bare true and an array holding true all give false. Other keys do not matter, whatever their
  // type, and broken JSON gives false instead of an error.
  struct Case {
    std::string annotations;
    bool want;
  } cases[] = {
      {"", false},
      {"null", false},
      {"{}", false},
      {R"({"readOnlyHint":true})", true},
      {R"({"readOnlyHint":true,"title":5})", true},
      {R"({"readOnlyHint":false})", false},
      {R"({"readOnlyHint":null})", false},
      {R"({"readOnlyHint":"true"})", false},
      {R"({"readOnlyHint":1})", false},
      {"[true]", false},
      {"true", false},
      {"{broken", false},
  };
  for (const auto& c : cases) {
    DiscoveredTool t;
    t.Annotations = c.annotations;
    EXPECT_EQ(t.ReadOnly(), c.want) << c.annotations;
    // Calling through a pointer to const makes the test fail to compile if ReadOnly ever stops
    // being a const method.
    const DiscoveredTool* p = &t;
    EXPECT_EQ(p->ReadOnly(), c.want) << c.annotations;
  }
}

TEST(TruncateTest, CutsAt200Bytes) {
  const std::string a200(200, 'a');
  EXPECT_EQ(Truncate(""), "");
  EXPECT_EQ(Truncate(a200), a200);
  // One byte over the limit, 201, is enough for the cut; the 200 bytes of the line before come
  // back without a mark.
  EXPECT_EQ(Truncate(a200 + "b"), a200 + "…");
  // A character that straddles the cut is left out whole.
  const std::string straddle = std::string(199, 'a') + "é" + "tail";
  // The é takes bytes 200 and 201, so a cut after byte 200 would split it. The result therefore
  // keeps 199 bytes and not 200.
  EXPECT_EQ(Truncate(straddle), std::string(199, 'a') + "…");
}

}  // namespace
}  // namespace adapters::mcp
