// The resolver against MCP servers of ours on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "adapters/mcp/mcp.h"
#include "adapters/mcp/mcp_internal.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"

namespace adapters::mcp {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::RawServer;
using httpclient::testing::TestServer;
using mcpregistry::Server;

// A registry of servers by label, matched in any letter case.
class FakeSource : public mcpregistry::Source {
 public:
  // Keyed by the lower-cased label, so "Docs" and "docs" share one entry and a later Add replaces
  // the earlier one. The key is worked out before the move assignment empties `s`.
  void Add(Server s) { servers_[base::ToLower(s.Label)] = std::move(s); }
  // Once set, every load fails with this error whatever the label, even for a server that was
  // added.
  void FailWith(base::Error e) { fail_ = std::move(e); }
  // Tenant and label of every load, in order.
  std::vector<std::pair<std::string, std::string>> Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }

  // The interface makes this const, so the log and its mutex are mutable. A load is logged before
  // its outcome is known, so failed and unmatched lookups show up in Loads() too.
  base::Result<Server> LoadDecryptedByTenantLabel(const base::Context&, std::string_view tenant,
                                                  std::string_view label) const override {
    {
      // The lock covers the log alone. `servers_` and `fail_` are read without it, so a test sets
      // them up before it makes a call.
      std::lock_guard lock(mu_);
      loads_.emplace_back(tenant, label);
    }
    if (fail_) return base::Fail(*fail_);
    auto it = servers_.find(base::ToLower(label));
    if (it == servers_.end()) {
      // Wraps the sentinel, so the resolver can tell an unknown label from other load failures:
      // the tests expect its own "not found" wording for this one and not the text given here.
      return base::Fail(base::Wrapf(mcpregistry::ErrNoServer, "qel: no MCP server labeled {}", base::Quote(label)));
    }
    Server s = it->second;
    // A server stored without a tenant belongs to whoever asks, and only the returned copy is
    // changed. A test that wants a tenant mismatch must therefore set TenantID itself.
    if (s.TenantID.empty()) s.TenantID = std::string(tenant);
    return s;
  }

 private:
  std::map<std::string, Server> servers_;
  std::optional<base::Error> fail_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> loads_;
};

// Stands in for the client that takes requests naming no server. It records the server name
// exactly as received, so a test can see both that it was reached and that the name was not
// trimmed on the way.
class FakeFallback : public Client {
 public:
  base::Result<ToolResponse> CallTool(const base::Context&, const ToolRequest& req) const override {
    std::lock_guard lock(mu_);
    seen_.push_back(req.Server);
    // A failure with its own wording, so this reply can't be mistaken for one made by the resolver
    // or by ToolServer. The empty data is left out when the reply is encoded.
    return ToolResponse{false, "", "fallback answer"};
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

// Builds an active server with no credential unless told otherwise. TenantID stays empty, which
// FakeSource fills in with the tenant that asks.
Server makeServer(std::string label, std::string baseURL, std::string kind = "none", std::string secret = "",
                  std::string header = "", std::string oauth = "") {
  Server s;
  // Must come before the next line, which moves `label` away.
  s.ServerID = "local:" + label;
  s.Label = std::move(label);
  s.BaseURL = std::move(baseURL);
  s.Transport = "http";
  s.CallPath = "/v1/tools/call";
  s.AuthKind = std::move(kind);
  s.Secret = std::move(secret);
  s.AuthHeaderName = std::move(header);
  s.OAuthToken = std::move(oauth);
  s.Status = "active";
  return s;
}

ToolRequest request(std::string server, std::string tool = "echo") {
  ToolRequest r;
  r.TenantID = "local";
  r.Server = std::move(server);
  r.Toolset = "ts";
  r.ToolName = std::move(tool);
  return r;
}

// Comparing the whole JSON text also checks which fields are left out, which comparing single
// members would miss.
std::string encodeReply(const ToolResponse& r) { return base::Marshal(ToJson(r)); }

// What an MCP server of ours saw of one call.
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
};

// The first value of a header that a server of ours received, or "".
std::string headerOf(const httplib::Headers& h, const std::string& name) {
  // httplib compares header names without regard to case, so this finds "X-Api-Key" however it was
  // spelled on the wire. A test of the spelling itself needs RawServer.
  auto it = h.find(name);
  return it == h.end() ? "" : it->second;
}

struct Reply {
  int status;
  std::string content_type, body;
};

// An MCP server that records every call and answers by the tool name.
class ToolServer {
 public:
  ToolServer() {
    // Runs on the server's threads. The order matters: the call is recorded first, so redirected
    // and slow calls are seen too, then a redirect for the path wins over an answer chosen by tool
    // name.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::string tool;
      // A body that is not a JSON object with a string tool_name, such as the empty body of a GET,
      // leaves `tool` empty and so normally gets the default reply.
      if (auto doc = base::Parse(req.body);
          doc && doc->is_object() && doc->contains("tool_name") && (*doc)["tool_name"].is_string()) {
        tool = (*doc)["tool_name"].get<std::string>();
      }
      std::string location;
      {
        // Held only to record the call and copy the redirect target, never while replying. A slow
        // reply would otherwise block Calls() and other requests.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
        if (auto it = redirects_.find(req.path); it != redirects_.end()) location = it->second;
      }
      if (!location.empty()) {
        // 307 obliges the client to repeat the same method and body at the new place, which the
        // redirect test relies on when it compares the two bodies.
        res.status = 307;
        res.set_header("Location", location);
        return;
      }
      if (tool == "slow") {
        // Far longer than the 300ms limit in TimeOutEndsTheCall, so the client gives up first.
        srv_.Nap(10s);
        res.set_content(R"({"success":true})", "application/json");
        return;
      }
      // The reply for a tool with no scripted answer, including the default "echo" of request().
      Reply r{200, "application/json", R"({"success":true,"data":"ok"})"};
      if (auto it = replies_.find(tool); it != replies_.end()) r = it->second;
      res.status = r.status;
      res.set_content(r.body, r.content_type);
    };
    // Both methods are handled on every path, so a call sent with the wrong method or path is
    // still recorded and shows up in the assertions.
    srv_->Post(".*", handle);
    srv_->Get(".*", handle);
    srv_.Start();
  }

  // Takes no lock, and the handler reads `replies_` without one, so answers must be set before the
  // first call is made.
  void Answer(std::string tool, Reply r) { replies_[std::move(tool)] = std::move(r); }
  // Calls to `path` are sent on to `location` with 307.
  void Redirect(std::string path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[std::move(path)] = std::move(location);
  }
  std::string URL(std::string_view path = "") const { return srv_.URL(path); }
  // Returns a copy, so the caller can look through it while handlers go on recording.
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Reply> replies_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> redirects_;
  TestServer srv_;  // last, so that it stops before the rest goes
};

class ResolverTest : public ::testing::Test {
 protected:
  // Each use builds a new resolver over the same source and fallback, so nothing held inside one
  // resolver carries over from call to call. The default limit of 60 seconds is generous enough
  // not to matter except where a test passes its own.
  std::shared_ptr<Resolver> resolver(HTTPClient http = {60000ms}) {
    return NewResolverWithHTTPClient(source_, fallback_, http);
  }
  base::Result<ToolResponse> call(const ToolRequest& req) {
    return resolver()->CallTool(base::Context::Background(), req);
  }

  // googletest builds a new fixture for each test, so the load log, the fallback's log and the
  // server's calls all start empty.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeFallback> fallback_ = std::make_shared<FakeFallback>();
  ToolServer server_;
};

TEST_F(ResolverTest, RefusalsBeforeAnyCall) {
  source_->Add(makeServer("docs", server_.URL()));
  // Tenant set explicitly, so the load for "local" succeeds and the resolver itself has to notice
  // that the server belongs to another tenant.
  Server other = makeServer("other", server_.URL());
  other.TenantID = "someone-else";
  source_->Add(other);
  source_->Add(makeServer("ftp", "ftp://127.0.0.1/"));
  source_->Add(makeServer("creds", "http://user:pw@127.0.0.1:1/"));
  // Has a port but no host, so a check that only looks for a non-empty authority would let it
  // pass.
  source_->Add(makeServer("nohost", "http://:8080"));

  struct Case {
    ToolRequest req;
    std::string want;
  };
  ToolRequest blankTenant = request("docs");
  blankTenant.TenantID = "  ";
  // Each refusal is a reply with success false, not an error, so the agent can read the reason.
  // The label is quoted trimmed but in its own letter case: " No Pe " is reported as "No Pe".
  const Case cases[] = {
      {blankTenant, R"({"success":false,"error":"tenant is required to resolve a registered MCP server"})"},
      {request("nope"), R"({"success":false,"error":"mcp server \"nope\" not found"})"},
      {request(" No Pe "), R"({"success":false,"error":"mcp server \"No Pe\" not found"})"},
      {request("other"), R"({"success":false,"error":"mcp server tenant mismatch"})"},
      {request("ftp"), R"({"success":false,"error":"url scheme must be http or https, got \"ftp\""})"},
      {request("creds"), R"({"success":false,"error":"url must not embed credentials"})"},
      {request("nohost"), R"({"success":false,"error":"url must include a host"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.req);
    ASSERT_TRUE(r) << c.req.Server << ": " << r.error().message();
    EXPECT_EQ(encodeReply(*r), c.want) << c.req.Server;
  }
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_TRUE(fallback_->Seen().empty());
  // A blank tenant loads nothing; the tenant goes as given, the label trimmed.
  auto loads = source_->Loads();
  // Seven cases but six loads: the blank tenant is refused before the registry is asked. It is the
  // first case, so loads[0] belongs to "nope". The URL refusals do count, since the URL is known
  // only after loading.
  ASSERT_EQ(loads.size(), std::size(cases) - 1);
  EXPECT_EQ(loads[0], (std::pair<std::string, std::string>{"local", "nope"}));
  EXPECT_EQ(loads[1], (std::pair<std::string, std::string>{"local", "No Pe"}));
}

TEST_F(ResolverTest, AnUnreachableServerIsNotNamedByItsAddress) {
  source_->Add(makeServer("down", "http://127.0.0.1:1/"));
  auto r = call(request("down"));
  // Either outcome will do here, a reply or an error. What counts is that the text drops the
  // address yet keeps the cause.
  std::string text = r ? encodeReply(*r) : r.error().message();
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
}

TEST_F(ResolverTest, NoServerNamedGoesToTheFallback) {
  // A name made only of spaces or tabs counts as no name, but it reaches the fallback unchanged.
  for (const char* name : {"", "   ", "\t"}) {
    auto r = call(request(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(encodeReply(*r), R"({"success":false,"error":"fallback answer"})");
  }
  EXPECT_EQ(fallback_->Seen(), (std::vector<std::string>{"", "   ", "\t"}));
  EXPECT_TRUE(source_->Loads().empty());

  // With no registry at all, a named server is refused and not handed to the fallback, which would
  // otherwise answer for a server it was never asked about.
  auto none = NewResolverWithHTTPClient(nullptr, fallback_, {})->CallTool(base::Context::Background(), request("docs"));
  ASSERT_TRUE(none);
  EXPECT_EQ(encodeReply(*none), R"({"success":false,"error":"bring-your-own MCP servers are not enabled"})");
}

TEST_F(ResolverTest, ALoadFailureSaysItsCause) {
  // The request says "Docs" and the cause says "docs", so the expected text shows that the prefix
  // uses the label as requested while the cause is passed on word for word.
  source_->FailWith(base::Error::New("qel: decrypt mcp server \"docs\": cipher: message authentication failed"));
  auto r = call(request("Docs"));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->Error,
      "mcp server \"Docs\" cannot be used: qel: decrypt mcp server \"docs\": cipher: message authentication failed");
  EXPECT_FALSE(r->Success);
}

// A registry that cannot be read is nobody's server: the agent reads the
// registry's own words, whichever label it asked for.
TEST_F(ResolverTest, ADamagedRegistryIsSaidAsItIs) {
  const std::string text = "qel: mcp-servers.json is damaged (parse error at line 1): fix it or remove it";
  // Wrapping ErrRegistryDamaged is what sets this apart from the plain error in the test above:
  // the resolver adds no "mcp server ... cannot be used" prefix, and both labels get the same
  // text.
  source_->FailWith(base::Wrapf(mcpregistry::ErrRegistryDamaged, "{}", text));
  for (const char* name : {"docs", "Nope"}) {
    auto r = call(request(name));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Error, text) << name;
  }
  EXPECT_TRUE(server_.Calls().empty());
}

// A load failure that names an address (a token endpoint that could not
// be reached) reaches the agent without it.
TEST_F(ResolverTest, ALoadFailureKeepsAddressesOut) {
  // The address appears in three forms: a bare host with port, a quoted URL and a dialed IP. The
  // first becomes "the server", while the "Post" and "dial tcp" segments go entirely, leaving the
  // cause at the end.
  source_->FailWith(
      base::Error::New("qel: could not renew the connection of \"docs\": could not reach auth.example.com:8443: Post "
                       "\"https://auth.example.com:8443/token\": dial tcp 10.9.8.7:8443: connect: connection refused"));
  auto r = call(request("docs"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error,
            "mcp server \"docs\" cannot be used: qel: could not renew the connection of \"docs\": could not reach "
            "the server: connect: connection refused");
}

TEST(WithoutAddresses, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
    std::string want;
  };
  const Case cases[] = {
      {R"(Post "http://127.0.0.1:1/token": dial tcp 127.0.0.1:1: connect: connection refused)",
       {},
       "connect: connection refused"},
      {R"(could not reach 127.0.0.1:1: Post "http://127.0.0.1:1/token": dial tcp 127.0.0.1:1: connect: connection refused)",
       {"127.0.0.1:1", "127.0.0.1"},
       "could not reach the server: connect: connection refused"},
      {R"(could not reach auth.test: Post "https://auth.test/t": dial tcp: lookup auth.test: no such host)",
       {"auth.test"},
       "could not reach the server: no such host"},
      {R"(could not reach [::1]:9: Post "http://[::1]:9/t": dial tcp6 [::1]:9: i/o timeout)",
       {"[::1]:9", "::1"},
       "could not reach the server: i/o timeout"},
      {R"(could not read the reply from h.test:80: read tcp 127.0.0.1:5->127.0.0.1:80: read: connection reset by peer)",
       {"h.test:80", "h.test"},
       "could not read the reply from the server: read: connection reset by peer"},
      {"the reply from 10.0.0.1:9 exceeds 262144 bytes",
       {"10.0.0.1:9", "10.0.0.1"},
       "the reply from the server exceeds 262144 bytes"},
      {"see https://a.example/x?y=1 and ftp://b/c", {}, "see the server and the server"},
      // Words that only contain a host's text are left alone.
      {"the authorization server returned 503: host10.0.0.1 busy",
       {"10.0.0.1"},
       "the authorization server returned 503: host10.0.0.1 busy"},
      {"qel: read mcp registry: open /home/u/mcp-servers.json: permission denied",
       {},
       "qel: read mcp registry: open /home/u/mcp-servers.json: permission denied"},
      // Hosts and addresses that no list names.
      {"could not reach auth.example.com:8443: refused", {}, "could not reach the server: refused"},
      {"could not reach localhost:9: refused", {}, "could not reach the server: refused"},
      {"from 192.168.1.20 and [fe80::1%25lo]:443, version 1.2", {}, "from the server and the server, version 1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutAddresses(c.text, c.hosts), c.want) << c.text;
  // The third argument replaces the default words "the server".
  EXPECT_EQ(WithoutAddresses("could not reach a.test:1: x", {"a.test:1"}, "the authorization server"),
            "could not reach the authorization server: x");
}

TEST_F(ResolverTest, ForwardsTheRequestAsItCame) {
  // Extra slashes at the end of the base URL and none at the start of the call path must still
  // join with exactly one: "///" and "tools/call" give "/tools/call".
  Server s = makeServer("Docs", server_.URL("///"));
  s.CallPath = "tools/call";
  source_->Add(s);
  // The padded name finds the server labeled "Docs", yet the body below still carries "  docs ":
  // trimming and case folding serve the lookup only.
  ToolRequest req = request("  docs ", "");
  req.Toolset = "";
  auto r = call(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(encodeReply(*r), R"({"success":true,"data":"ok"})");

  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/tools/call");
  // Compared as exact text, so field order counts, and empty fields are sent as "" and unset
  // params as null, not left out.
  EXPECT_EQ(calls[0].body, R"({"tenant_id":"local","server":"  docs ","toolset":"","tool_name":"","params":null})");
  EXPECT_EQ(headerOf(calls[0].headers, "Content-Type"), "application/json");
  EXPECT_FALSE(calls[0].headers.count("Authorization"));

  // Given as q then n, but expected below as n then q: object keys go out sorted, so only the
  // content of the params is kept, not their order.
  req.Params = base::Json::parse(R"({"q":"x","n":[1,2]})");
  source_->Add(makeServer("plain", server_.URL()));
  req.Server = "plain";
  ASSERT_TRUE(call(req));
  calls = server_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/v1/tools/call");
  EXPECT_EQ(calls[1].body,
            R"({"tenant_id":"local","server":"plain","toolset":"","tool_name":"","params":{"n":[1,2],"q":"x"}})");
}

TEST_F(ResolverTest, AttachesTheServersCredential) {
  struct Case {
    Server server;
    std::string header, value;  // the credential header the server sees; "" for none
  };
  // Beyond the plain cases: the secret is trimmed, an OAuth token wins over a secret when both are
  // set, and a blank secret or blank header name means the call goes out with no credential and is
  // not refused.
  const Case cases[] = {
      {makeServer("bearer", server_.URL(), "bearer", "  s3cret "), "Authorization", "Bearer s3cret"},
      {makeServer("header", server_.URL(), "header", "k3y", "x-api-key"), "X-Api-Key", "k3y"},
      {makeServer("oauth", server_.URL(), "bearer", "s3cret", "", "acc3ss"), "Authorization", "Bearer acc3ss"},
      {makeServer("none", server_.URL(), "none", "ignored"), "", ""},
      {makeServer("blank", server_.URL(), "bearer", "   "), "", ""},
      {makeServer("noname", server_.URL(), "header", "k3y", " "), "", ""},
  };
  for (const auto& c : cases) {
    source_->Add(c.server);
    auto r = call(request(c.server.Label));
    ASSERT_TRUE(r) << c.server.Label << ": " << r.error().message();
    EXPECT_TRUE(r->Success) << c.server.Label;
    auto calls = server_.Calls();
    ASSERT_FALSE(calls.empty());
    // The server is shared by all cases and its log grows, so only the last call belongs to this
    // case.
    const auto& h = calls.back().headers;
    if (c.header.empty()) {
      EXPECT_FALSE(h.count("Authorization")) << c.server.Label;
      EXPECT_FALSE(h.count("X-Api-Key")) << c.server.Label;
    } else {
      EXPECT_EQ(headerOf(h, c.header), c.value) << c.server.Label;
    }
  }
}

TEST_F(ResolverTest, HeaderNameTravelsInCanonicalForm) {
  // RawServer gives the request as bytes, because a lookup in httplib::Headers ignores case and
  // could not show the spelling. Content-Length must match the body: {"success":true} is 16 bytes.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"success\":true}");
  source_->Add(makeServer("raw", raw.URL(""), "header", "k3y", "x-tenant-key"));
  auto r = call(request("raw"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(encodeReply(*r), R"({"success":true})");
  auto reqs = raw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The line breaks on both sides make this match one whole header line, not part of another.
  EXPECT_NE(reqs[0].find("\r\nX-Tenant-Key: k3y\r\n"), std::string::npos) << reqs[0];
}

TEST_F(ResolverTest, ControlCharactersInACredentialAreNotSent) {
  // A line break inside a value would end the header and start a second one, here X-Injected. The
  // resolver refuses the call and doesn't strip the characters, and its message doesn't repeat the
  // secret.
  source_->Add(makeServer("bad", server_.URL(), "bearer", "s3cret\r\nX-Injected: 1"));
  source_->Add(makeServer("badname", server_.URL(), "header", "k3y", "X-Key\nX-Injected"));
  auto r = call(request("bad"));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      encodeReply(*r),
      R"({"success":false,"error":"mcp server \"bad\": the secret holds a control character and cannot be sent"})");
  r = call(request("badname"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "mcp server \"badname\": the header name holds a control character and cannot be sent");
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(ResolverTest, DecodesWhatTheServerAnswers) {
  server_.Answer("e500", {500, "application/json", R"({"success":true,"data":1})"});
  server_.Answer("e502", {502, "text/html", "<html><body>Bad Gateway</body></html>"});
  server_.Answer("empty", {200, "application/json", ""});
  server_.Answer("emptyobj", {200, "application/json", "{}"});
  server_.Answer("text", {200, "text/plain", "plain words"});
  server_.Answer("fail", {200, "application/json", R"({"success":false,"error":"bad input"})"});
  source_->Add(makeServer("docs", server_.URL()));
  struct Case {
    std::string tool, want;
  };
  // The status outranks the body: e500 claims success but is reported as failed, keeping its data.
  // A body that is not JSON is dropped on an error status (e502) but becomes a string on 200
  // (text). An object without "success" is itself the data, hence {} for emptyobj, while an empty
  // body gives no data.
  const Case cases[] = {
      {"e500", R"({"success":false,"data":1,"error":"500 Internal Server Error"})"},
      {"e502", R"({"success":false,"error":"mcp toolbox returned 502 Bad Gateway"})"},
      {"empty", R"({"success":true})"},
      {"emptyobj", R"({"success":true,"data":{}})"},
      {"text", R"({"success":true,"data":"plain words"})"},
      {"fail", R"({"success":false,"error":"bad input"})"},
  };
  for (const auto& c : cases) {
    auto r = call(request("docs", c.tool));
    ASSERT_TRUE(r) << c.tool << ": " << r.error().message();
    EXPECT_EQ(encodeReply(*r), c.want) << c.tool;
  }
}

TEST_F(ResolverTest, ReplyIsReadThroughACap) {
  // One byte over the cap, while `fits` is exactly at it: two quotes plus MaxReplyBytes - 2
  // letters. Together they pin the limit as inclusive.
  const std::string big(MaxReplyBytes + 1, 'x');
  const std::string fits = "\"" + std::string(MaxReplyBytes - 2, 'y') + "\"";
  server_.Answer("big", {200, "application/json", big});
  server_.Answer("fits", {200, "application/json", fits});
  source_->Add(makeServer("docs", server_.URL()));
  auto r = call(request("docs", "big"));
  // An oversized reply is an error and not a reply with success false, and no part of the body is
  // returned.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpclient::ErrBodyTooLarge)) << r.error().message();
  // rfind with position 0 tries only the start of the string, so a result of 0 means "begins
  // with".
  EXPECT_EQ(r.error().message().rfind("read mcp server response: ", 0), 0u) << r.error().message();
  auto ok = call(request("docs", "fits"));
  ASSERT_TRUE(ok) << ok.error().message();
  // Data holds the JSON text as received, so the quotes around the string are still there.
  EXPECT_EQ(ok->Data, fits);
}

TEST_F(ResolverTest, NoAnswerIsAnErrorThatKeepsTheAddressOut) {
  // A port that nothing listens on: bind one, then close it.
  int port;
  {
    TestServer gone;
    gone.Start();
    port = gone.port();
  }
  // The path is a marker unlikely to appear in an error by chance, so finding it would mean that
  // the URL leaked into the message.
  source_->Add(makeServer("gone", fmt::format("http://127.0.0.1:{}/private-path-x7", port)));
  auto r = call(request("gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("call mcp server \"gone\": ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("private-path-x7"), std::string::npos) << r.error().message();
}

TEST_F(ResolverTest, TimeOutEndsTheCall) {
  source_->Add(makeServer("docs", server_.URL()));
  // 300ms against the 10 seconds of the "slow" tool, so the limit is what ends the call.
  auto r = resolver({300ms})->CallTool(base::Context::Background(), request("docs", "slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpclient::ErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("call mcp server \"docs\": ", 0), 0u) << r.error().message();
}

TEST_F(ResolverTest, CredentialsStayBehindOnARedirectToAnotherOrigin) {
  // A second server on its own port. A different port makes a different origin even on the same
  // host.
  ToolServer elsewhere;
  server_.Redirect("/moved", elsewhere.URL("/landed"));
  // A relative Location, which the client resolves against the server it is already talking to.
  server_.Redirect("/same", "/v1/tools/call");
  // Both kinds are tried because dropping Authorization alone would not be enough: a credential in
  // a header named by the registry must stay behind too.
  for (Server s : {makeServer("bearer", server_.URL(), "bearer", "s3cret"),
                   makeServer("header", server_.URL(), "header", "k3y", "X-Api-Key")}) {
    s.CallPath = "/moved";
    source_->Add(s);
    auto r = call(request(s.Label));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(encodeReply(*r), R"({"success":true,"data":"ok"})");
    auto calls = elsewhere.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "/landed");
    // The last call on server_ is the one to /moved, since the follow-up went elsewhere. Equal
    // bodies show that the request was repeated in full, without its credential.
    EXPECT_EQ(calls.back().body, server_.Calls().back().body);
    EXPECT_FALSE(calls.back().headers.count("Authorization")) << s.Label;
    EXPECT_FALSE(calls.back().headers.count("X-Api-Key")) << s.Label;
  }
  // Within the same origin the credential follows.
  Server same = makeServer("same", server_.URL(), "header", "k3y", "X-Api-Key");
  same.CallPath = "/same";
  source_->Add(same);
  ASSERT_TRUE(call(request("same")));
  auto calls = server_.Calls();
  ASSERT_FALSE(calls.empty());
  // server_ saw two calls here, /same and then the redirected one. Checking the path first makes
  // sure that the header is read from the second.
  EXPECT_EQ(calls.back().path, "/v1/tools/call");
  EXPECT_EQ(headerOf(calls.back().headers, "X-Api-Key"), "k3y");
}

}  // namespace
}  // namespace adapters::mcp
