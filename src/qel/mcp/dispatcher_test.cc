/*
 * Drives the per-run dispatcher over real loopback connections and compares statuses, headers and
 * bodies with exact text. The fixture registers a scripted tool server in a temporary home and
 * then starts a dispatcher; a server has to be registered first, or the start yields none.
 * Requests go through send and call, and replyOf turns an answer into JSON, while srv_ records
 * what was forwarded, so a refusal can be shown to have reached no server. The final test uses a
 * client that blocks instead of the registry, to check who owns what when a call outlasts its
 * dispatcher.
 */
#include "qel/mcp/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/mcp/scripted_server_testing.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httpserver/testclient.h"
#include "qel/mcp/damaged_testing.h"
#include "qel/mcp/registry.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qel {
namespace {

using adapters::mcp::testing::Scripted;
using adapters::mcp::testing::ScriptedServer;
using httpserver::testing::RawResponse;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Opens a connection for this one request and asks for it to be closed afterwards. Content-Length
// is computed from the body, so callers must not pass it, and the token is not added here: a test
// that wants it gives the Authorization header itself.
RawResponse send(const mcpDispatcher& d, std::string_view method, std::string_view target,
                 std::vector<std::string> headers, std::string_view body = "") {
  httpserver::testing::Conn c(portOf(d.url));
  headers.push_back("Connection: close");
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  c.SendRequest(method, target, headers, body);
  return c.ReadResponse();
}

// The request as the agent makes it, with the dispatcher's own token.
RawResponse call(const mcpDispatcher& d, std::string_view body) {
  return send(d, "POST", "/v1/tools/call", {"Authorization: Bearer " + d.token}, body);
}

// EXPECT is used because ASSERT works only in functions returning void; a body that is not JSON
// fails the test but still yields a null value to the caller.
base::Json replyOf(const RawResponse& r) {
  auto j = base::Parse(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j.value_or(base::Json());
}

// Members are destroyed in reverse order, so the temporary home outlives both the scripted server
// and the dispatcher that reads its registry.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.On("/v1/tools/call", {200, R"({"success":true,"data":{"echo":true}})"});
    // The label is stored as "Files" while the tests ask for "files" or "fILES", and the base URL
    // is given trailing slashes, so each forwarded call also checks label matching and slash
    // trimming.
    ASSERT_TRUE(MCPServerAdd("Files", srv_.URL("///"), "", "bearer", "", "static-secret").has_value());
    auto d = startMCPDispatcher();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(d->has_value());
    d_ = **d;
  }
  // TearDown runs even when an ASSERT in SetUp failed, and then stop may still be empty. It also
  // runs after a test that stopped the dispatcher itself, so stop has to bear a second call.
  void TearDown() override {
    if (d_.stop) d_.stop();
  }
  testsupport::TempHome home_;
  ScriptedServer srv_;
  mcpDispatcher d_;
};

// An empty registry is not an error: the outer result succeeds and the optional inside it is
// empty.
TEST(Dispatcher, NoServerNoDispatcher) {
  testsupport::TempHome home;
  auto d = startMCPDispatcher();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_FALSE(d->has_value());
}

// A damaged registry stops no run: the dispatcher starts, says on
// standard error in one line why it has no servers, and answers every
// call that names a server with the registry's words.
TEST(Dispatcher, DamagedRegistryStartsWithNoServers) {
  testsupport::TempHome home;
  // The folder has to exist before a damaged registry can be put at a path inside it.
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
  for (const auto& kind : testing::damagedRegistries()) {
    testing::makeDamaged(kind, base::JoinPath(home.path(), "mcp-servers.json"));
    ::testing::internal::CaptureStderr();
    // Only the start is captured, so the comparison below covers exactly what starting wrote and
    // nothing from the later call.
    auto d = startMCPDispatcher();
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d.has_value()) << kind.kind << ": " << d.error().message();
    ASSERT_TRUE(d->has_value()) << kind.kind;
    auto reply = replyOf(call(**d, R"({"server":"Files","toolset":"fs","tool_name":"read"})"));
    (*d)->stop();
    EXPECT_EQ(reply["success"], false) << kind.kind;
    const std::string said = reply.value("error", "");
    testing::expectDamagedText(said, kind.kind);
    // The logged line must be the call's own error text plus a fixed ending. Full equality also
    // shows that nothing else was written.
    EXPECT_EQ(logged, said + " \u2014 this run has no MCP servers\n") << kind.kind;
  }
}

// The scheme is matched with its exact letter case and its space. The near misses are a token one
// character short, one too long and one with a different last character; white space is dropped
// around the token but not inside it.
TEST(ValidBearer, Table) {
  const std::string tok = "abc_DEF-123";
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"Bearer abc_DEF-123", true},
      {"Bearer   abc_DEF-123 \t", true},
      {"bearer abc_DEF-123", false},
      {"BEARER abc_DEF-123", false},
      {"Bearer abc_DEF-12", false},
      {"Bearer abc_DEF-1234", false},
      {"Bearer abc_DEF-124", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"", false},
      {"Basic abc_DEF-123", false},
      {"Bearerabc_DEF-123", false},
      {"Bearer abc_DEF -123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBearer(c.header, tok), c.ok) << c.header;
}

// Method before token, token before body; other paths are not found.
TEST_F(DispatcherTest, MethodTokenAndPath) {
  EXPECT_TRUE(base::HasPrefix(d_.url, "http://127.0.0.1:"));
  // 24 random bytes make 32 Base64URL characters. A token that does not decode becomes an empty
  // string here and fails on its size.
  EXPECT_EQ(base::Base64URLDecode(d_.token).value_or("").size(), 24u);
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/tools/call", {}, 405, "use POST\n"},
      {"PUT", "/v1/tools/call", {"Authorization: Bearer " + d_.token}, 405, "use POST\n"},
      {"POST", "/v1/tools/call", {}, 401, "unauthorized\n"},
      {"POST", "/v1/tools/call", {"Authorization: bearer " + d_.token}, 401, "unauthorized\n"},
      {"POST", "/v1/tools/call", {"Authorization: Bearer x" + d_.token}, 401, "unauthorized\n"},
      {"POST", "/v1/tools/call/", {"Authorization: Bearer " + d_.token}, 404, "404 page not found\n"},
      {"POST", "/", {"Authorization: Bearer " + d_.token}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // The body "{}" names no server, yet no row complains about it: method, path and token are
    // settled before the body matters.
    auto r = send(d_, c.method, c.target, c.headers, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto trimmed = send(d_, "POST", "/v1/tools/call", {"Authorization: Bearer   " + d_.token + "  "},
                      R"({"server":"files","toolset":"fs","tool_name":"read"})");
  EXPECT_EQ(trimmed.status, 200);
  EXPECT_EQ(trimmed.header("Content-Type"), "application/json");
  EXPECT_EQ(trimmed.body, "{\"success\":true,\"data\":{\"echo\":true}}\n");
  // Only the request with the padded token was forwarded; the seven rows of the table added
  // nothing.
  EXPECT_TRUE(srv_.Requests().size() == 1);
}

// What is forwarded: the tenant pinned, the server text as the agent sent
// it, params null when absent, the static secret attached; the first JSON
// value only.
TEST_F(DispatcherTest, ForwardsTheRequestAsSent) {
  // The text after the object is not valid JSON, so this would be refused if the body were parsed
  // to its end. The tenant and the extra field must not survive.
  auto r = call(d_, R"({"tenant_id":"evil","server":"  fILES ","toolset":"","tool_name":"","extra":1} trailing [)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true,\"data\":{\"echo\":true}}\n");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/tools/call");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer static-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The server text found the row "Files" despite its case and spaces, yet it is passed on
  // unchanged. Empty toolset and tool names are forwarded too, not refused.
  EXPECT_EQ(reqs[0].body, R"({"tenant_id":"local","server":"  fILES ","toolset":"","tool_name":"","params":null})");
}

// The refusals and the server's answers as the agent gets them.
TEST_F(DispatcherTest, AnswersTable) {
  ScriptedServer other;
  other.On("/500", {500, R"({"success":true,"data":1})"});
  other.On("/502", {502, "<html><body>Bad gateway</body></html>", "text/html"});
  other.On("/empty", {200, ""});
  other.On("/obj", {200, "{}"});
  other.On("/text", {200, "plain words", "text/plain"});
  // Each name serves as the call path without its leading slash, as in "500" for "/500", so these
  // rows also check that base URL and path are joined with one.
  for (std::string p : {"500", "502", "empty", "obj", "text"})
    ASSERT_TRUE(MCPServerAdd("s" + p, other.URL(), p, "", "", "").has_value());
  adapters::mcp::testing::RefusingPort refusing;
  ASSERT_TRUE(MCPServerAdd("down", refusing.URL(), "", "", "", "").has_value());

  auto req = [](std::string server) {
    return base::Marshal(base::Json{{"server", server}, {"toolset", "t"}, {"tool_name", "x"}});
  };
  // An empty `want` marks a body that is no valid tool request. For those rows only the prefix of
  // the error is checked, since the rest is the parser's wording.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"500 with success", req("s500"), R"({"success":false,"data":1,"error":"500 Internal Server Error"})"},
      {"502 html", req("s502"), R"({"success":false,"error":"mcp toolbox returned 502 Bad Gateway"})"},
      {"empty 200", req("sempty"), R"({"success":true})"},
      {"empty object", req("sobj"), R"({"success":true,"data":{}})"},
      {"text body", req("stext"), R"({"success":true,"data":"plain words"})"},
      {"blank server", req("   "),
       R"J({"success":false,"error":"name one of your registered MCP servers (there is no shared toolbox on-device)"})J"},
      {"unknown label", req("nope"), R"({"success":false,"error":"mcp server \"nope\" not found"})"},
      {"empty body", "", ""},
      {"not json", "hello", ""},
      {"params not an object", R"({"server":"files","params":[1]})", ""},
  };
  for (const auto& c : cases) {
    auto r = call(d_, c.body);
    // Failures are told in the JSON, not in the status: even a server's 500 or an unreadable
    // request comes back to the agent as 200.
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.want.empty()) {
      auto j = replyOf(r);
      // The default is the wrong answer on purpose, so a reply that lacks "success" fails instead
      // of passing unnoticed.
      EXPECT_EQ(j.value("success", true), false) << c.name;
      EXPECT_TRUE(base::HasPrefix(j.value("error", ""), "invalid tool request: ")) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.want + "\n") << c.name;
    }
  }
  // Only the start of the message is compared, because what follows describes the connection
  // failure and can differ between systems.
  auto down = replyOf(call(d_, req("down")));
  EXPECT_FALSE(down.value("success", true));
  EXPECT_TRUE(base::HasPrefix(down.value("error", ""), "call mcp server \"down\": ")) << down.dump();
}

// A body of 4 MiB is read; one byte more is refused as a tool request.
TEST_F(DispatcherTest, BodyLimit) {
  // The padding is the limit less head and tail, which makes the whole body exactly 4194304 bytes.
  // The second body has one more 'a' and so 4194305.
  std::string head = R"({"server":"files","toolset":"t","tool_name":"x","params":{"pad":")";
  std::string tail = "\"}}";
  std::string fits = head + std::string(kMaxToolRequestBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), kMaxToolRequestBytes);
  auto ok = call(d_, fits);
  EXPECT_EQ(ok.body, "{\"success\":true,\"data\":{\"echo\":true}}\n");
  std::string over = head + std::string(kMaxToolRequestBytes + 1 - head.size() - tail.size(), 'a') + tail;
  auto r = call(d_, over);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"invalid tool request: http: request body too large\"}\n");
  // The count stays at one: the oversized request was refused before anything was forwarded.
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

// After stop nothing listens on the old port.
TEST_F(DispatcherTest, NothingListensAfterStop) {
  // A call that succeeds first shows that the port was open, so the failed connection below is the
  // work of stop.
  EXPECT_EQ(call(d_, R"({"server":"files"})").status, 200);
  d_.stop();
  EXPECT_THROW(httpserver::testing::Conn(portOf(d_.url)), std::runtime_error);
}

// Port and token are new for every dispatcher; one's token opens nothing
// on the other.
TEST_F(DispatcherTest, EachDispatcherHasItsOwnPortAndToken) {
  // The second dispatcher runs beside the fixture's over the same registry; both listen at once,
  // so their ports have to differ.
  auto other = startMCPDispatcher();
  ASSERT_TRUE(other.has_value() && other->has_value());
  mcpDispatcher o = **other;
  EXPECT_NE(o.url, d_.url);
  EXPECT_NE(o.token, d_.token);
  EXPECT_EQ(send(o, "POST", "/v1/tools/call", {"Authorization: Bearer " + d_.token}, "{}").status, 401);
  // TearDown stops only the fixture's dispatcher, so this one is stopped here.
  o.stop();
}

// A request without the token gets its one answer and the end of its
// connection, however many requests it wrote behind it: a peer that sends
// and never reads holds nothing for long. The agent's own connection,
// with the token, is kept for its next call.
TEST_F(DispatcherTest, OnlyTheTokenKeepsAConnection) {
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no token", "POST", "/v1/tools/call", {}, 401},
      {"a wrong token", "POST", "/v1/tools/call", {"Authorization: Bearer x" + d_.token}, 401},
      {"another method", "GET", "/v1/tools/call", {}, 405},
      {"another path", "POST", "/v1/tools", {}, 404},
  };
  // Writes the request by hand, with no Connection header, so keeping or ending the connection is
  // left to the dispatcher. The exact Content-Length lets several requests be joined back to back
  // in one send.
  auto request = [](const Case& c) {
    const std::string body = R"({"server":"files"})";
    std::string r = c.method + " " + c.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : c.headers) r += h + "\r\n";
    return r + "\r\n" + body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::testing::Conn conn(portOf(d_.url));
    std::string many;
    // All fifty requests are written before any answer is read; one answer followed by the end of
    // the connection shows that the other forty-nine were not answered.
    for (int i = 0; i < 50; i++) many += request(c);
    conn.Send(many);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  Case agent{"the token", "POST", "/v1/tools/call", {"Authorization: Bearer " + d_.token}, 200};
  httpserver::testing::Conn conn(portOf(d_.url));
  // Two requests in one send must get two answers, and the third, sent afterwards, shows that the
  // connection is still open. HTTP/1.1 keeps connections by default, so no Connection header is
  // expected.
  conn.Send(request(agent) + request(agent));
  for (int i = 0; i < 2; i++) {
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Connection"));
  }
  conn.Send(request(agent));
  EXPECT_EQ(conn.ReadResponse().status, 200);
  // The three calls with the token are all that arrived; none of the 200 requests from the table
  // was forwarded.
  EXPECT_EQ(srv_.Requests().size(), 3u);
}

// Another account of the machine is refused at the socket, the run's
// token in hand or not: nothing it sends is read, and no tool server is
// called. The owner is served beside it.
TEST_F(DispatcherTest, AnotherAccountIsRefusedAtTheSocketEvenWithTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account";
  // A lambda cannot capture a member by name, so a local copy carries the address and token into
  // it.
  mcpDispatcher d = d_;
  testsupport::RunUnprivileged([d](const std::string&) {
    for (bool with_token : {true, false}) {
      SCOPED_TRACE(with_token ? "with the token" : "without");
      httpserver::testing::Conn conn(portOf(d.url));
      std::vector<std::string> headers;
      if (with_token) headers.push_back("Authorization: Bearer " + d.token);
      conn.SendRequest("POST", "/v1/tools/call", headers, R"({"server":"files","toolset":"fs","tool_name":"read"})");
      auto r = conn.ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, std::string(kOtherAccountRefusal) + "\n");
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  });
  // Checked before the owner's call below, which does reach the tool server.
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_EQ(call(d_, R"({"server":"files"})").body, "{\"success\":true,\"data\":{\"echo\":true}}\n");
}

// A client that holds each call until it is released.
class HeldClient : public adapters::mcp::Client {
 public:
  // Announces that a call is inside, then sleeps until Release; waiting gives up the mutex, so
  // Release can take it. The reply's data is the tool name as JSON, which lets the test recognise
  // its own call.
  base::Result<adapters::mcp::ToolResponse> CallTool(const base::Context&,
                                                     const adapters::mcp::ToolRequest& req) const override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return adapters::mcp::ToolResponse{true, base::Marshal(base::Json(req.ToolName)), ""};
  }
  // The wait is bounded, so a dispatcher that never reaches the client cannot hang the test here.
  void WaitEntered() const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  // The flag is set under the mutex so that a waiter cannot miss the change between its check and
  // its sleep. It stays set, so later calls pass straight through.
  void Release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // CallTool is const in the interface, so the state it changes has to be mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false, released_ = false;
};

// A call still running when stop gives up waiting keeps what it uses: the
// dispatcher can be gone entirely and the call still answers.
TEST(Dispatcher, ACallOutlivesStopSafely) {
  auto client = std::make_shared<HeldClient>();
  std::weak_ptr<HeldClient> weak = client;
  auto started_d = startMCPDispatcherWith(client);
  ASSERT_TRUE(started_d.has_value()) << started_d.error().message();
  std::optional<mcpDispatcher> d = *started_d;
  // Overwrites the result so that `d` holds the only full copy of the dispatcher; a copy left here
  // could keep its parts alive and hide a lifetime error.
  started_d = base::Fail(base::Error::New("moved"));
  // The caller knows the address and token only, not the dispatcher.
  mcpDispatcher addr{d->url, d->token, nullptr};
  // The call blocks until the client is released, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [addr] { return call(addr, R"({"server":"x","tool_name":"late"})"); });
  // Without this wait stop could run before the call arrived, and nothing would be in flight.
  client->WaitEntered();
  // Gives up the test's own share; from here the client lives only through the dispatcher and the
  // running call.
  client.reset();
  auto started = std::chrono::steady_clock::now();
  d->stop();
  // The held call cannot end by itself, so stop has to give up on it. Ten seconds leave a slow
  // machine ample room beyond the 2-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  d.reset();
  // With the dispatcher gone, lock succeeds only if the running call still owns the client.
  auto alive = weak.lock();
  ASSERT_TRUE(alive) << "the running call's client went with the dispatcher";
  alive->Release();
  // This share has to go as well, or the client could never expire below.
  alive.reset();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true,\"data\":\"late\"}\n");
  // The answer can arrive just before the serving side drops its share, so expiry is polled for up
  // to 3000 times 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !weak.expired(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qel
