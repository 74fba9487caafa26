// The MCP loopback endpoint over real HTTP, with stand-in installs and runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "qel/library/shared.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"

namespace qelconsole {
namespace {

// Checks the MCP endpoint by sending raw JSON-RPC text to a served console and comparing replies
// byte for byte, or as parsed JSON for tool calls. World sits behind the console's deps: it
// supplies the installs, records each run and picks its outcome. Its closures read World at call
// time, so a test can change the lists or flags between requests and see the effect in the next
// reply. The last test serves a console of its own, because it needs a run that blocks until the
// connection is dropped.
manifest::Property prop(std::string resource = "", std::string type = "") {
  manifest::Property p;
  p.Type = type;
  p.Resource = resource;
  return p;
}

// Without a spec the endpoint has no input schema to translate, so such an agent is listed with
// the default schema: one required string, "message".
qel::InstalledAgent agent(std::string id, std::string ref, std::optional<manifest::Manifest> spec = std::nullopt) {
  qel::InstalledAgent a;
  a.Manifest.AgentID = id;
  a.Manifest.Ref = ref;
  a.Spec = std::move(spec);
  return a;
}

// The installs in the order ListInstalled gives them, and the runs asked for.
struct World {
  // Held by the closures in deps(), which run while the server handles a request. Test bodies
  // touch the fields without it, so they must do so only between requests, after the reply has
  // been read.
  std::mutex mu;
  std::vector<qel::InstalledAgent> installed;
  bool listFails = false;
  std::vector<std::pair<std::string, qel::RunOptions>> runs;
  // What a run of each agent id returns.
  std::map<std::string, base::Result<qel::RunResult>> results;

  // The install order matters: "a.b" comes before "a_b", so it takes the tool name "a_b" and the
  // real "a_b" becomes "a_b_2". "gone" and "pending" are both blocked, for different reasons.
  World() {
    manifest::Manifest asks;
    asks.Inputs.Type = "object";
    // The "api_secret" input must not reach an MCP client: the list test expects "key" to be
    // absent from both the properties and the required names. "question" has no type here and is
    // listed as a string.
    asks.Inputs.Properties = {{"key", prop("api_secret", "string")}, {"question", prop()}};
    asks.Inputs.Required = {"key", "question"};
    qel::InstalledAgent removed = agent("gone", "bo/gone");
    removed.Manifest.Source = "shared";
    removed.Manifest.AccessRemoved = true;
    qel::InstalledAgent pending = agent("pending", "bo/pending");
    pending.Manifest.Source = "shared";
    installed = {
        agent("a.b", "ada/dot"), agent("a_b", "ada/underscore"), agent("asker", "ada/asker", asks), removed, pending,
        agent("zed", "ada/zed")};
  }

  // The closures capture this, so the World must outlive every console built from these deps.
  DepsOf<RunDeps> deps() {
    DepsOf<RunDeps> d;
    d.ListInstalled = [this]() -> base::Result<std::vector<qel::InstalledAgent>> {
      std::lock_guard<std::mutex> l(mu);
      if (listFails) return base::Fail(base::Error::New("qel: read agents dir: permission denied"));
      return installed;
    };
    // The endpoint runs an agent by its id, so ref holds "a.b" here and not "ada/dot"; results is
    // keyed the same way.
    d.Run = [this](const base::Context&, const std::string& ref,
                   const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before the block check, so that a refused run still counts as asked for; the case
      // for "gone" relies on this.
      runs.emplace_back(ref, o);
      // The run refuses a blocked install as the core does.
      for (const auto& a : installed) {
        if (a.Manifest.AgentID != ref) continue;
        if (auto st = a.Manifest.RunBlock(); !st) return base::Fail(st.error());
      }
      // An exception from a run has to come back as a tool error and not break the request.
      if (ref == "thrower") throw std::runtime_error("reader broke");
      auto it = results.find(ref);
      if (it != results.end()) return it->second;
      qel::RunResult r;
      r.OK = true;
      // The default answer names the id that ran, so the reply alone shows which agent a tool name
      // was resolved to.
      r.Result = base::Json{{"answer", "from " + ref}};
      return r;
    };
    return d;
  }
};

// id and params are pasted in as raw JSON, so a string id must bring its own quotes. An empty id
// leaves the member out, which is not the same as "null": that writes an explicit null id.
std::string rpc(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string body = "{\"method\":\"" + std::string(method) + "\"";
  if (!params.empty()) body += ",\"params\":" + std::string(params);
  body += ",\"jsonrpc\":\"2.0\"";
  if (!id.empty()) body += ",\"id\":" + std::string(id);
  return body + "}";
}

class MCPEndpoint : public ::testing::Test {
 protected:
  // The JSON content type is required: the endpoint answers 415 without it, before it looks at the
  // body.
  httpserver::testing::RawResponse post(const std::string& body) {
    return console.fetch("POST", "/v1/interop/mcp", {"Content-Type: application/json"}, body);
  }
  // The reply of a tools/call, which is always a result.
  base::Json call(std::string_view params) {
    auto res = post(rpc("7", "tools/call", params));
    EXPECT_EQ(res.status, 200);
    auto doc = base::Parse(res.body);
    EXPECT_TRUE(doc) << res.body;
    // Returns JSON null, which equals no expected result, so the caller's comparison fails instead
    // of reading an absent document.
    if (!doc) return nullptr;
    EXPECT_EQ((*doc)["id"], 7) << res.body;
    return (*doc)["result"];
  }

  // Declared before console, so it is built first and destroyed last; the console's deps point
  // into it.
  World world;
  ServedConsole console{world.deps()};
};

TEST_F(MCPEndpoint, MethodDispatch) {
  // The same result is expected whatever version the client asks for: the first case sends
  // 2025-06-18 and still gets 2024-11-05. The second piece needs the x delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::string init = R"("result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},)"
                           R"x("serverInfo":{"name":"orvel-store (local)","version":"1.0.0"}})x";
  // Has no "id" member, since a body that was not decoded yields no id to echo. The same text goes
  // out with 200 for malformed JSON and with 413 for an oversized body.
  const std::string parseErr = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"could not parse the request )"
                               R"(body as JSON"}})"
                               "\n";
  // Spaces after a JSON value are legal, so padding changes only the size. The request is 24
  // characters long: 4194280 spaces bring it to exactly 4194304 bytes, which is accepted, and one
  // more gives 413.
  const std::string padded = R"({"id":1,"method":"ping"})";
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    std::string reply;  // the whole body
  };
  // The id cases depend on the order of checks in the endpoint. ping and initialize are matched by
  // name first and so answered even without an id, while an unknown method with no id or a null id
  // counts as a notification and gets a bare 202.
  const Case cases[] = {
      {"initialize answers its own version", "POST",
       rpc("1", "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c"}})"), 200,
       R"({"jsonrpc":"2.0","id":1,)" + init + "}\n"},
      {"the first id of a real client is 0", "POST", rpc("0", "initialize"), 200,
       R"({"jsonrpc":"2.0","id":0,)" + init + "}\n"},
      {"initialize without an id is answered", "POST", rpc("", "initialize"), 200,
       R"({"jsonrpc":"2.0",)" + init + "}\n"},
      {"ping without an id", "POST", rpc("", "ping"), 200, "{\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"ping with a null id", "POST", rpc("null", "ping"), 200, "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"ping with a float id", "POST", rpc("1.0", "ping"), 200, "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}\n"},
      {"initialized with an id", "POST", rpc("5", "notifications/initialized"), 202, ""},
      {"initialized without an id", "POST", rpc("", "notifications/initialized"), 202, ""},
      {"another notification", "POST", rpc("", "notifications/cancelled", R"({"requestId":0})"), 202, ""},
      {"unknown method, null id", "POST", rpc("null", "resources/list"), 202, ""},
      {"unknown method, string id", "POST", rpc(R"("s-1")", "resources/list"), 200,
       R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32601,"message":"this server implements initialize, )"
       R"(tools/list and tools/call; \"resources/list\" is not supported"}})"
       "\n"},
      {"methods are case-sensitive", "POST", rpc("2", "Ping"), 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"this server implements initialize, )"
       R"(tools/list and tools/call; \"Ping\" is not supported"}})"
       "\n"},
      {"tools/call without params", "POST", rpc("3", "tools/call"), 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"params must contain a tool name"}})"
       "\n"},
      {"tools/call with null params", "POST", rpc("3", "tools/call", "null"), 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"params must contain a tool name"}})"
       "\n"},
      {"tools/call with params of another shape", "POST", rpc("3", "tools/call", R"({"name":["x"]})"), 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"params must contain a tool name"}})"
       "\n"},
      {"a batch", "POST", "[" + rpc("1", "ping") + "]", 200, parseErr},
      {"not JSON", "POST", "ping", 200, parseErr},
      {"an empty body", "POST", "", 200, parseErr},
      {"a wrong type", "POST", R"({"id":1,"method":["ping"]})", 200, parseErr},
      {"exactly 4 MiB", "POST", padded + std::string(4194304 - padded.size(), ' '), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"over 4 MiB", "POST", padded + std::string(4194305 - padded.size(), ' '), 413, parseErr},
  };
  for (const Case& c : cases) {
    auto res = console.fetch(c.method, "/v1/interop/mcp", {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.reply) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.header("Content-Type"), "application/json") << c.name;
    }
  }
  // The tools/call cases above have unusable params, so they must be turned down before any agent
  // is run.
  EXPECT_TRUE(world.runs.empty());
}

TEST_F(MCPEndpoint, OnlyPostIsServed) {
  // An event-stream GET of a client is refused for good with 405; a 200
  // would make it come back every second.
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    // No JSON content type is sent, yet 405 is expected and not 415: the method check has to come
    // first.
    auto res = console.fetch(method, "/v1/interop/mcp", {"Accept: text/event-stream"}, "{}");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.header("Allow"), "POST") << method;
    // A reply to HEAD carries no body, so there is only the status and header to compare.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(res.body,
                "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"method not allowed, use POST\"}}\n")
          << method;
    }
  }
}

TEST_F(MCPEndpoint, ToolsListSkipsBlockedAgentsAndSeparatesCollidingNames) {
  auto res = post(rpc("1", "tools/list"));
  ASSERT_EQ(res.status, 200);
  // The schema expected for an agent that has no spec.
  const std::string def = R"({"type":"object","properties":{"message":{"type":"string","description":"what to )"
                          R"(ask this agent"}},"required":["message"]})";
  auto tool = [&](std::string name, std::string ref, std::string schema) {
    return R"({"name":")" + name + R"(","description":")" + ref + " \u2014" + R"(","inputSchema":)" + schema +
           R"(,"annotations":{"readOnlyHint":false,"title":")" + ref + R"("}})";
  };
  // Tools are sorted by name, not by install order; "a_b_2" precedes "asker" because the
  // underscore sorts before "s". The blocked "gone" and "pending" must not appear.
  EXPECT_EQ(res.body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + tool("a_b", "ada/dot", def) + "," +
                          tool("a_b_2", "ada/underscore", def) + "," +
                          tool("asker", "ada/asker",
                               R"({"properties":{"question":{"type":"string"}},"required":["question"],)"
                               R"("type":"object"})") +
                          "," + tool("zed", "ada/zed", def) + "]}}\n");

  // Takes effect at once because the installs are read anew for each request. No agents must give
  // an empty array, not null or a missing member.
  world.installed.clear();
  EXPECT_EQ(post(rpc("2", "tools/list")).body, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}\n");
  // The reply is a fixed sentence; the underlying "permission denied" text is not passed to the
  // client.
  world.listFails = true;
  EXPECT_EQ(post(rpc("3", "tools/list")).body,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"could not list the agents installed on )"
            R"(this machine"}})"
            "\n");
}

TEST_F(MCPEndpoint, ToolCalls) {
  qel::RunResult failed;
  // Only Error is set; OK stays at its default, so this is a run that took place and failed. The
  // Fail values below are the other path, where there is no result at all.
  failed.Error = "Traceback: ValueError: no thanks";
  qel::RunResult failedBlank;
  // A blank message must be replaced by the general "did not complete" text, so that the client
  // never gets an empty error.
  failedBlank.Error = "  ";
  qel::RunResult empty;
  empty.OK = true;
  empty.Result = base::Json::object();
  world.results.emplace("a.b", failed);
  world.results.emplace("a_b", failedBlank);
  world.results.emplace("zed", empty);
  // Added here and not in World's constructor, so the exact list expected by the tools/list test
  // stays as it is.
  world.installed.push_back(agent("err", "ada/err"));
  world.installed.push_back(agent("err-blank", "ada/err-blank"));
  world.installed.push_back(agent("thrower", "ada/thrower"));
  world.results.emplace("err", base::Fail(base::Error::New("qel: prepare venv: no python")));
  world.results.emplace("err-blank", base::Fail(base::Error::New(" ")));
  auto text = [](const std::string& t, bool isError) {
    base::Json r = {{"content", {{{"type", "text"}, {"text", t}}}}};
    // Set only on failure: a successful result is expected without the member, not with false.
    if (isError) r["isError"] = true;
    return r;
  };
  struct Case {
    const char* name;
    std::string params;
    base::Json want;
    // The agent id, which can differ from the tool name called: "a_b_2" runs "a_b".
    std::string ranRef;  // "" when nothing runs
    // The exact inputs of the run, with "message" always present: a single text under another name
    // is copied to it, so question "hi" gives both keys, and no arguments give an empty message.
    base::Json inputs;
  };
  // An unknown tool is a result with isError, not a JSON-RPC error, and params without a name
  // count as the unknown tool "". The id "a.b" is not callable as such, only as "a_b". "gone" is
  // not listed but still resolves, so the caller hears why it is blocked.
  const Case cases[] = {
      {"one text under another name",
       R"({"name":"asker","arguments":{"question":"hi"}})",
       text("from asker", false),
       "asker",
       {{"question", "hi"}, {"message", "hi"}}},
      {"no arguments", R"({"name":"asker"})", text("from asker", false), "asker", {{"message", ""}}},
      {"a failed result",
       R"({"name":"a_b","arguments":{"message":"x"}})",
       text("Traceback: ValueError: no thanks", true),
       "a.b",
       {{"message", "x"}}},
      {"the second of two colliding names",
       R"({"name":"a_b_2"})",
       text("the agent did not complete", true),
       "a_b",
       {{"message", ""}}},
      {"an empty result still carries its text", R"({"name":"zed"})", text("", false), "zed", {{"message", ""}}},
      {"a run that was not carried out",
       R"({"name":"err"})",
       text("qel: prepare venv: no python", true),
       "err",
       {{"message", ""}}},
      {"a blank run error",
       R"({"name":"err-blank"})",
       text("the agent did not complete", true),
       "err-blank",
       {{"message", ""}}},
      {"a run that throws",
       R"({"name":"thrower"})",
       text("the run stopped unexpectedly: reader broke", true),
       "thrower",
       {{"message", ""}}},
      {"a removed shared agent runs into its block",
       R"({"name":"gone"})",
       text(qel::ErrAccessRemoved.message() + " (bo/gone)", true),
       "gone",
       {{"message", ""}}},
      {"no such tool", R"({"name":"nope"})", text("\"nope\" is not an agent installed on this machine", true), "",
       nullptr},
      {"no name", R"({"arguments":{"a":"b"}})", text("\"\" is not an agent installed on this machine", true), "",
       nullptr},
      {"names match exactly", R"({"name":"a.b"})", text("\"a.b\" is not an agent installed on this machine", true), "",
       nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that runs[0] below belongs to this call.
    world.runs.clear();
    EXPECT_EQ(call(c.params), c.want) << c.name;
    if (c.ranRef.empty()) {
      EXPECT_TRUE(world.runs.empty()) << c.name;
      continue;
    }
    // Stops the test on failure, because the next line reads the first element.
    ASSERT_EQ(world.runs.size(), 1u) << c.name;
    const auto& [ref, o] = world.runs[0];
    EXPECT_EQ(ref, c.ranRef) << c.name;
    EXPECT_EQ(o.Inputs, std::optional<base::Json>(c.inputs)) << c.name;
    // Only the inputs: no history, events, bindings or files, the default
    // time-out.
    EXPECT_FALSE(o.History) << c.name;
    EXPECT_FALSE(o.OnEvent) << c.name;
    EXPECT_TRUE(o.Vars.empty() && o.Files.empty()) << c.name;
    EXPECT_EQ(o.TimeoutMs, 0) << c.name;
  }
  // Interop runs are not console runs.
  EXPECT_FALSE(ServerPeer::hasActiveRuns(*console.console));
  // Failing to read the installs is the server's failure and not an agent's, so this one is a
  // JSON-RPC error. The string id must come back with its quotes.
  world.listFails = true;
  EXPECT_EQ(post(rpc("\"c\"", "tools/call", R"({"name":"zed"})")).body,
            R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"could not read your installs"}})"
            "\n");
}

TEST_F(MCPEndpoint, AClientThatLeavesEndsTheRun) {
  // A run that lasts until its context ends (or 30 seconds).
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, cancelled = false;
  // A copy of World's deps in which only Run is replaced, so "zed" is still found through
  // ListInstalled.
  auto d = world.deps();
  d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions&) -> base::Result<qel::RunResult> {
    {
      // The lock is dropped before the long wait; holding it would keep the test from ever seeing
      // started.
      std::lock_guard<std::mutex> l(mu);
      started = true;
    }
    cv.notify_all();
    // True when the context ended, false when the 30 seconds ran out. The limit is longer than the
    // test's own 20-second wait, so a run that is not cancelled shows up as a failure there.
    bool done = ctx.WaitFor(std::chrono::seconds(30));
    {
      std::lock_guard<std::mutex> l(mu);
      cancelled = done;
    }
    cv.notify_all();
    return qel::RunResult{true, base::Json{{"answer", "late"}}, ""};
  };
  // Declared after the mutex, condition variable and flags that Run refers to, so it is torn down
  // before them.
  ServedConsole waiting{d};
  // Held by pointer so that the connection can be closed in the middle of the request by resetting
  // it.
  auto conn = std::make_unique<httpserver::testing::Conn>(waiting.port);
  conn->SendRequest("POST", "/v1/interop/mcp", {"Content-Type: application/json"},
                    rpc("1", "tools/call", R"({"name":"zed"})"), waiting.host());
  {
    std::unique_lock<std::mutex> l(mu);
    // The client may leave only once the run has begun; otherwise the connection could close
    // before there was a run to cancel.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return started; }));
  }
  conn.reset();  // the client gives up
  std::unique_lock<std::mutex> l(mu);
  // Waiting releases mu, which Run needs in order to store cancelled.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return cancelled; }));
}

}  // namespace
}  // namespace qelconsole
