// The chat-completions handler over real HTTP with stand-in agents: the
// refusals, the whole reply, the stream's chunks for each outcome (sent as
// the agent produces them), and the chat history of memory agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/history.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/v1/compat/openai/chat/completions";
const std::string kJSON = "Content-Type: application/json";

qel::InstalledAgent agentOf(std::string id, std::string ref, bool memory) {
  qel::InstalledAgent a;
  a.Manifest.AgentID = std::move(id);
  a.Manifest.Ref = std::move(ref);
  manifest::Manifest m;
  m.Inputs.Memory = memory;
  a.Spec = m;
  return a;
}

// What a stand-in agent does: the tokens it emits, then its result.
struct Behaviour {
  std::vector<std::string> tokens;
  // An agent can fail in two ways: an error here (the run itself broke) or a RunResult whose OK is
  // false (the agent reported failure). The handler answers both as a failed run, so the tests
  // need both forms.
  base::Result<qel::RunResult> result;
};

qel::RunResult ok(base::Json result) {
  qel::RunResult r;
  r.OK = true;
  r.Result = std::move(result);
  return r;
}

// Stand-in agents by id (references "acme/<id>"); every run is counted
// with its options. `beforeResult`, when set, runs after the tokens.
struct Agents {
  // Guards the containers below while requests run at the same time. The tests fill the maps
  // before the console starts and look at `runs` between requests, so they do not take it
  // themselves.
  std::mutex mu;
  std::map<std::string, Behaviour> by_id;
  // An id without an entry counts as an agent without memory. The lookup in Resolve uses
  // operator[], which may insert, so even that read needs the lock.
  std::map<std::string, bool> memory;
  std::vector<std::pair<std::string, qel::RunOptions>> runs;
  // Called with `mu` released, so a hook may block for as long as it likes while other requests
  // resolve and run their agents.
  std::function<void()> beforeResult;

  // The returned functions hold `this`, so the Agents must outlive the console. Each test declares
  // it before its ServedConsole, which is therefore destroyed first.
  DepsOf<RunDeps> deps() {
    DepsOf<RunDeps> d;
    d.Resolve = [this](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [id, b] : by_id) {
        if (ref == id || ref == "acme/" + id) return agentOf(id, "acme/" + id, memory[id]);
      }
      return base::Fail(base::Error::New("no such agent"));
    };
    d.Run = [this](const base::Context&, const std::string& id,
                   const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      // The behaviour is copied under the lock and played back after it is released, so that two
      // runs can overlap and a blocked hook holds up nobody else.
      Behaviour b;
      {
        std::lock_guard<std::mutex> l(mu);
        runs.emplace_back(id, o);
        b = by_id.at(id);
      }
      for (const auto& t : b.tokens) {
        qel::Event ev;
        ev.Kind = "token";
        ev.Text = t;
        o.OnEvent(ev);
        // Each token is followed by an event of another kind that also has text. If the handler
        // stopped looking at the kind, "not a token" would turn up in the streamed chunks and in
        // answers put together from tokens.
        qel::Event log;
        log.Kind = "log";
        log.Text = "not a token";
        o.OnEvent(log);
      }
      if (beforeResult) beforeResult();
      return b.result;
    };
    return d;
  }
};

// The model is marshalled, so blanks, tabs and quotes in it reach the server intact, while
// `messages` and `extra` are pasted in as raw JSON. `extra` has to bring its own leading comma:
// "echo", "[]" and ,"stream":true give {"model":"echo","messages":[],"stream":true}.
std::string body(std::string_view model, std::string_view messages = R"([{"role":"user","content":"hi"}])",
                 std::string_view extra = "") {
  return fmt::format(R"({{"model":{},"messages":{}{}}})", base::Marshal(base::Json(std::string(model))), messages,
                     extra);
}

// The data lines of a stream, the end marker kept as the text "[DONE]".
std::vector<std::string> dataLines(const std::string& stream) {
  std::vector<std::string> out;
  // Expects whole events: one cut in the middle would be taken for two. The blank line that closes
  // the last event leaves an empty piece at the end, which is skipped.
  for (const auto& event : base::Split(stream, "\n\n")) {
    if (event.empty()) continue;
    EXPECT_TRUE(base::HasPrefix(event, "data: ")) << event;
    out.push_back(event.substr(6));
  }
  return out;
}

// A chunk reduced to what the order tests compare:
// "<role>|<content>|<finish>|<status>", the status "-" without metadata.
std::string shape(const std::string& data) {
  // The end marker is not JSON, so it has to be caught before parsing.
  if (data == "[DONE]") return "[DONE]";
  auto j = base::Parse(data);
  EXPECT_TRUE(j) << data;
  if (!j) return "";
  const auto& c = (*j)["choices"][0];
  std::string finish = c["finish_reason"].is_null() ? "null" : c["finish_reason"].get<std::string>();
  std::string status = "-";
  // Metadata without a status gives an empty field, which differs from "-". The opening chunk thus
  // reads "assistant||null|" and a content chunk "|Hel|null|-".
  if (j->contains("orvel_store")) status = (*j)["orvel_store"].value("status", "");
  return c["delta"].value("role", "") + "|" + c["delta"].value("content", "") + "|" + finish + "|" + status;
}

// Each request fails exactly one of the handler's checks in a way that shows which one answered,
// so the table also fixes their order: method, body size, JSON, messages, then model. A body with
// a bad model therefore carries a valid message, or the messages check would answer first.
TEST(CompatOpenAI, Refusals) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["echo"] = {{}, ok({{"answer", "x"}})};
  ServedConsole c{agents.deps()};
  // With the two braces added around it the body is 4194305 bytes long, one more than 4 MiB
  // (4194304), so this is the smallest body over the limit.
  const std::string big(4194305 - 2, ' ');
  struct Case {
    std::string name, method, body;
    int status;
    std::string want;  // the reply body without its newline
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405,
       R"J({"error":{"message":"method not allowed, use POST","type":"invalid_request_error"}})J"},
      {"not JSON", "POST", "{", 400,
       R"J({"error":{"message":"could not parse the request body as JSON","type":"invalid_request_error"}})J"},
      {"wrong type", "POST", R"({"model":1,"messages":[]})", 400,
       R"J({"error":{"message":"could not parse the request body as JSON","type":"invalid_request_error"}})J"},
      {"over 4 MiB", "POST", "{" + big + "}", 413,
       R"J({"error":{"message":"could not parse the request body as JSON","type":"invalid_request_error"}})J"},
      {"no messages", "POST", R"({"model":"echo"})", 400,
       R"J({"error":{"message":"messages must contain at least one message","type":"invalid_request_error","param":"messages"}})J"},
      {"empty messages", "POST", body("echo", "[]"), 400,
       R"J({"error":{"message":"messages must contain at least one message","type":"invalid_request_error","param":"messages"}})J"},
      {"blank model", "POST", body(" \t"), 400,
       R"J({"error":{"message":"model is required: name the agent to run (its owner/name or id)","type":"invalid_request_error","param":"model","code":"model_not_found"}})J"},
      {"flow without a reference", "POST", body("flow:  "), 400,
       R"J({"error":{"message":"model \"flow:  \" names no flow","type":"invalid_request_error","param":"model","code":"model_not_found"}})J"},
      {"a flow", "POST", body("flow: a/b"), 400,
       R"J({"error":{"message":"flows are not available through the OpenAI-compatible endpoint yet","type":"invalid_request_error","param":"model","code":"model_not_found"}})J"},
      {"Flow: is no flow", "POST", body("Flow:echo"), 404,
       R"J({"error":{"message":"model \"Flow:echo\" is not an agent installed on this machine","type":"invalid_request_error","param":"model","code":"model_not_found"}})J"},
      {"unknown agent", "POST", body("nobody/\u00e9<x>"), 404,
       R"J({"error":{"message":"model \"nobody/é\u003cx\u003e\" is not an agent installed on this machine","type":"invalid_request_error","param":"model","code":"model_not_found"}})J"},
  };
  for (const auto& k : cases) {
    auto r = c.fetch(k.method, kPath, {kJSON}, k.body);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.want + "\n") << k.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << k.name;
    EXPECT_EQ(r.header("Allow"), k.method == "GET" ? "POST" : "") << k.name;
    // The header belongs to failures of an agent that has run. A refused request has started
    // nothing, so it must not carry it.
    EXPECT_FALSE(r.has("x-should-retry")) << k.name;
  }
  EXPECT_TRUE(agents.runs.empty());
}

TEST(CompatOpenAI, WholeReplies) {
  testsupport::TempHome home;
  Agents agents;
  // The tokens add up to "Hello" while the result says "Hello!", so the expected reply shows that
  // the result's answer wins over the token text.
  agents.by_id["hello"] = {{"Hel", "lo"}, ok({{"answer", "Hello!"}})};
  agents.by_id["summary"] = {{}, ok({{"result", {{"summary", "x"}}}})};
  // No field here is recognised as an answer, so the result itself, as JSON, becomes the content.
  agents.by_id["number"] = {{}, ok({{"n", 1}})};
  // An empty object yields no answer text, and the handler falls back to the collected tokens:
  // "to" and "ken" give "token".
  agents.by_id["tokens"] = {{"to", "ken"}, ok(base::Json::object())};
  qel::RunResult failed;
  failed.Error = "boom";
  // The token sent before the failure must not leak into the reply, which carries just the error.
  agents.by_id["boom"] = {{"partial"}, failed};
  // Neither OK nor an error text is set, so the message has to come from the handler's own
  // fallback, "the agent did not complete".
  agents.by_id["blank"] = {{}, qel::RunResult{}};
  agents.by_id["broken"] = {{}, base::Fail(base::Error::New("qel: agent exited with status 3"))};
  ServedConsole c{agents.deps()};

  struct Case {
    std::string model;
    int status;
    std::string content;  // the answer, or the error message
  };
  const std::vector<Case> cases = {
      {"hello", 200, "Hello!"},
      {"acme/summary", 200, "x"},
      {"number", 200, R"({"n":1})"},
      {"tokens", 200, "token"},
      {"boom", 502, "boom"},
      {"blank", 502, "the agent did not complete"},
      {"broken", 502, "qel: agent exited with status 3"},
  };
  for (const auto& k : cases) {
    auto r = c.fetch("POST", kPath, {kJSON}, body(k.model));
    ASSERT_EQ(r.status, k.status) << k.model << ": " << r.body;
    auto j = base::Parse(r.body);
    ASSERT_TRUE(j) << r.body;
    if (k.status == 502) {
      // The agent ran: a client must not run it again for the same failure.
      EXPECT_EQ(r.header("x-should-retry"), "false") << k.model;
      // Comparing the whole object also shows that the empty "param" is left out.
      EXPECT_EQ(*j,
                (base::Json{{"error", {{"message", k.content}, {"type", "server_error"}, {"code", "agent_failed"}}}}))
          << k.model;
      continue;
    }
    EXPECT_FALSE(r.has("x-should-retry"));
    EXPECT_EQ((*j)["choices"][0]["message"]["content"], k.content) << k.model;
  }

  // The reply's bytes, the model repeated with its blanks and the trimmed
  // reference in the metadata.
  auto r = c.fetch("POST", kPath, {kJSON}, body("  acme/hello  "));
  ASSERT_EQ(r.status, 200);
  // The ordered parse keeps the fields as they were sent, so the comparison below covers their
  // order too. A plain parse could hide a change in it.
  auto j = base::ParseOrdered(r.body);
  ASSERT_TRUE(j);
  // The creation time differs from run to run, so it is checked against a lower bound and then set
  // to 0 to let the rest be compared exactly.
  EXPECT_GT((*j)["created"].get<int64_t>(), 1700000000);
  (*j)["created"] = 0;
  EXPECT_EQ(base::Marshal(*j),
            R"({"id":"chatcmpl-hello","object":"chat.completion","created":0,"model":"  acme/hello  ",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},)"
            R"("orvel_store":{"run_id":"hello","agent":"acme/hello","status":"succeeded"}})");
  EXPECT_TRUE(base::HasSuffix(r.body, "}\n"));
}

TEST(CompatOpenAI, TheChatBecomesTheAgentsInputs) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["echo"] = {{}, ok({{"answer", "ok"}})};
  ServedConsole c{agents.deps()};
  // The messages are untidy on purpose: roles with capitals and blanks, content given as parts, an
  // image part without text, a part without a type, a number as content and an empty last message.
  // Two sampling settings are added that must leave no trace in the inputs.
  auto r = c.fetch("POST", kPath, {kJSON},
                   body("echo",
                        R"([{"role":"System","content":"s"},)"
                        R"({"role":" user ","content":[{"type":"text","text":"a"},{"type":"image_url"},{"text":"b"}]},)"
                        R"({"role":"assistant","content":7},{"role":"user","content":""}])",
                        R"(,"max_tokens":5,"temperature":0.2)"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(agents.runs.size(), 1u);
  const auto& [id, opts] = agents.runs[0];
  EXPECT_EQ(id, "echo");
  // Roles come out trimmed and in lower case, text parts are joined by a newline with the image
  // skipped, and 7 becomes "7". "message" is "a\nb" although a later user message exists, because
  // that one is empty.
  EXPECT_EQ(*opts.Inputs, (base::Json{{"message", "a\nb"},
                                      {"system_prompt", "s"},
                                      {"messages",
                                       {{{"role", "system"}, {"content", "s"}},
                                        {{"role", "user"}, {"content", "a\nb"}},
                                        {{"role", "assistant"}, {"content", "7"}},
                                        {{"role", "user"}, {"content", ""}}}}}));
  // No memory asked: no history, no bindings, no files.
  EXPECT_EQ(opts.History, nullptr);
  EXPECT_TRUE(opts.Vars.empty());
  EXPECT_TRUE(opts.Files.empty());
}

// The stream of each outcome, chunk by chunk, and the history it leaves.
TEST(CompatOpenAI, StreamedChunksForEachOutcome) {
  testsupport::TempHome home;
  Agents agents;
  // Once tokens have been streamed the final answer is not sent again: the client gets "Hel" and
  // "lo", and the "Hello!" of the result does not appear.
  agents.by_id["hello"] = {{"Hel", "lo"}, ok({{"answer", "Hello!"}})};
  // With no tokens the answer goes out as a single content chunk. The "empty" agent below has
  // neither, so its stream goes from the opening chunk straight to the closing one.
  agents.by_id["quiet"] = {{}, ok({{"result", {{"summary", "x"}}}})};
  agents.by_id["empty"] = {{}, ok(base::Json::object())};
  qel::RunResult failed;
  failed.Error = "boom";
  agents.by_id["boom"] = {{"par"}, failed};
  // An error made of blanks counts as no message, so the client is told "unknown error".
  agents.by_id["broken"] = {{}, base::Fail(base::Error::New("  "))};
  ServedConsole c{agents.deps()};
  struct Case {
    std::string model;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"hello", {"assistant||null|", "|Hel|null|-", "|lo|null|-", "||stop|succeeded", "[DONE]"}},
      {"quiet", {"assistant||null|", "|x|null|-", "||stop|succeeded", "[DONE]"}},
      {"empty", {"assistant||null|", "||stop|succeeded", "[DONE]"}},
      {"boom", {"assistant||null|", "|par|null|-", "|\n[agent failed: boom]|null|-", "||length|failed", "[DONE]"}},
      {"broken", {"assistant||null|", "|\n[agent failed: unknown error]|null|-", "||length|failed", "[DONE]"}},
  };
  for (const auto& k : cases) {
    // The leading blank makes the model as sent differ from the agent's id, so the checks below
    // can tell which of the two a field repeats.
    auto r = c.fetch("POST", kPath, {kJSON},
                     body(" " + k.model, R"([{"role":"user","content":"hi"}])", R"(,"stream":true)"));
    // Failed runs answer 200 as well: the head has left before the agent starts, so a failure can
    // be told only inside the stream.
    EXPECT_EQ(r.status, 200) << k.model;
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream") << k.model;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << k.model;
    auto lines = dataLines(r.body);
    std::vector<std::string> shapes;
    for (const auto& l : lines) shapes.push_back(shape(l));
    EXPECT_EQ(shapes, k.chunks) << k.model;
    // Every chunk names the completion and the model as sent; the
    // metadata rides on the first and the last only, with the model as sent.
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      auto j = base::Parse(lines[i]);
      ASSERT_TRUE(j);
      EXPECT_EQ((*j)["id"], "chatcmpl-" + k.model);
      EXPECT_EQ((*j)["object"], "chat.completion.chunk");
      EXPECT_EQ((*j)["model"], " " + k.model);
      // The last line is [DONE], so the last JSON chunk is at size - 2. For "hello", with five
      // lines, the metadata is expected at 0 and 3.
      EXPECT_EQ(j->contains("orvel_store"), i == 0 || i + 2 == lines.size()) << i;
      if (j->contains("orvel_store")) {
        // A stream's metadata repeats the model with its blanks, unlike a whole reply, where it
        // holds the trimmed reference.
        EXPECT_EQ((*j)["orvel_store"]["agent"], " " + k.model);
        EXPECT_EQ((*j)["orvel_store"]["run_id"], k.model);
      }
    }
  }
}

// The headers and each token leave before the run has ended: the agent
// holds its result until the client has read the token chunk.
TEST(CompatOpenAI, TokensReachTheClientWhileTheAgentRuns) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["slow"] = {{"first"}, ok({{"answer", "first"}})};
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  agents.beforeResult = [&] {
    // The wait is bounded so that the run still ends if the test gives up early. What it uses is
    // declared before the console and so outlives it.
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 20s, [&] { return seen; });
  };
  ServedConsole c{agents.deps()};
  // A raw connection is needed here because the test has to act between two chunks of one reply.
  httpserver::testing::Conn conn(c.port);
  std::string req = body("slow", R"([{"role":"user","content":"hi"}])", R"(,"stream":true)");
  conn.SendRequest("POST", kPath, {kJSON, "Content-Length: " + std::to_string(req.size())}, req, c.host());
  auto head = conn.ReadHead();
  EXPECT_EQ(head.status, 200);
  std::string got;
  // The text is gathered across reads until the token shows up. An empty chunk means that the
  // stream has ended, which fails the test instead of looping forever.
  while (got.find("\"content\":\"first\"") == std::string::npos) {
    std::string chunk = conn.ReadChunk();
    ASSERT_FALSE(chunk.empty()) << got;
    got += chunk;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    seen = true;
  }
  cv.notify_all();
  while (got.find("data: [DONE]\n\n") == std::string::npos) {
    std::string chunk = conn.ReadChunk();
    ASSERT_FALSE(chunk.empty()) << got;
    got += chunk;
  }
  // The events are the opening chunk, the token, the closing chunk and [DONE]. Index 2 being the
  // closing chunk shows that the answer "first" was not repeated after its token.
  EXPECT_EQ(shape(dataLines(got).at(2)), "||stop|succeeded");
}

// A client that leaves a stream ends the run, also while the agent is
// silent.
TEST(CompatOpenAI, AClientThatLeavesAStreamCancelsTheRun) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["silent"] = {{}, ok({{"answer", "late"}})};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, cancelled = false, returned = false;
  auto d = agents.deps();
  d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions&) -> base::Result<qel::RunResult> {
    {
      std::lock_guard<std::mutex> l(mu);
      started = true;
    }
    cv.notify_all();
    // True when the context ended, false when the time ran out, which is how the test tells a
    // cancelled run from one that merely finished.
    bool done = ctx.WaitFor(20s);
    {
      std::lock_guard<std::mutex> l(mu);
      cancelled = done;
      returned = true;
    }
    cv.notify_all();
    return ok({{"answer", "late"}});
  };
  ServedConsole c{d};
  {
    httpserver::testing::Conn conn(c.port);
    std::string req = body("silent", R"([{"role":"user","content":"hi"}])", R"(,"stream":true)");
    conn.SendRequest("POST", kPath, {kJSON, "Content-Length: " + std::to_string(req.size())}, req, c.host());
    EXPECT_EQ(conn.ReadHead().status, 200);
    EXPECT_NE(conn.ReadChunk().find("\"role\":\"assistant\""), std::string::npos);
    std::unique_lock<std::mutex> l(mu);
    // Waiting for the start makes sure that the client leaves in the middle of the run. The lock
    // is declared after the connection and so is released before the connection closes at the end
    // of this block.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return started; }));
  }
  std::unique_lock<std::mutex> l(mu);
  // The wait is longer than the run's own 20 seconds, so a run that was not cancelled still
  // returns in time and the test fails on the clearer check below.
  ASSERT_TRUE(cv.wait_for(l, 25s, [&] { return returned; }));
  EXPECT_TRUE(cancelled);
}

// The server stops while a client reads a stream whose run goes on: the
// client is told that the run failed and the stream ends as a failed
// run's does, never as a whole answer. Whether the run ends with the stop
// or only after the server has let the stream go.
TEST(CompatOpenAI, AStopMidStreamEndsItAsAFailedRun) {
  struct Case {
    const char* name;
    bool outlasts;  // the run returns only once the client has read the end
    // What the failure chunk may say: the run's own failure, when it came
    // before the server let the stream go, or the stop's.
    std::vector<std::string> failures;
  };
  const std::string cancelled = "qel: run cancelled before the agent finished";
  const std::string stopped = "the console stopped before the agent finished";
  const Case cases[] = {
      {"the run ends as the stop cancels it", false, {cancelled, stopped}},
      {"the run outlasts the stream", true, {stopped}},
  };
  // A lambda, so that a failed ASSERT leaves just the current case and the next one still runs.
  // Each case builds its own console because the stop uses it up.
  auto check = [&](const Case& k) {
    testsupport::TempHome home;
    Agents agents;
    // The entry exists for Resolve to find the agent. What it would do is not used, since Run is
    // replaced below.
    agents.by_id["slow"] = {};
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, read = false;
    auto d = agents.deps();
    d.Run = [&](const base::Context& ctx, const std::string&,
                const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      qel::Event ev;
      ev.Kind = "token";
      ev.Text = "par";
      o.OnEvent(ev);
      std::unique_lock<std::mutex> l(mu);
      waiting = true;
      cv.notify_all();
      if (k.outlasts) {
        cv.wait_for(l, 20s, [&] { return read; });
      } else {
        // The wait on the context does not release the mutex as the condition variable's does, and
        // the test thread needs it to see `waiting`.
        l.unlock();
        // If the stop does not reach the run's context, the run succeeds, and the stream then ends
        // as a whole answer, which the checks below reject.
        if (!ctx.WaitFor(20s)) return ok({{"answer", "never cancelled"}});
      }
      return base::Fail(base::Error::New("qel: run cancelled before the agent finished"));
    };
    ServedConsole c{d};
    httpserver::testing::Conn conn(c.port, 20s);
    std::string req = body("slow", R"([{"role":"user","content":"hi"}])", R"(,"stream":true)");
    conn.SendRequest("POST", kPath, {kJSON}, req, c.host());
    ASSERT_EQ(conn.ReadHead().status, 200);
    std::vector<std::string> shapes;
    // The opening chunk and the token: the stream is live.
    while (shapes.size() < 2) {
      std::string chunk = conn.ReadChunk();
      ASSERT_FALSE(chunk.empty());
      // Each chunk is split on its own, which works because the stream asks for its pieces to be
      // sent apart, so that a chunk holds whole events.
      for (const auto& l : dataLines(chunk)) shapes.push_back(shape(l));
    }
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return waiting; }));
    }
    // The stop gets its own thread so that this one can keep reading. There must be no ASSERT
    // before the join: returning with a joinable thread would end the whole test program.
    std::thread stopping([&] { (void)c.http->Shutdown(10s); });
    for (std::string chunk = conn.ReadChunk(); !chunk.empty(); chunk = conn.ReadChunk()) {
      for (const auto& l : dataLines(chunk)) shapes.push_back(shape(l));
    }
    stopping.join();
    {
      std::lock_guard<std::mutex> l(mu);
      // Set after the stream has been read to its end and the stop has returned, so in the second
      // case the run really does outlast both.
      read = true;
    }
    cv.notify_all();
    // Opening, token, failure, closing and [DONE] make five. If the farewell were sent on top of
    // the run's own closing chunks there would be eight, so the count also shows that the client
    // is told the end once.
    ASSERT_EQ(shapes.size(), 5u) << base::Join(shapes, " / ");
    EXPECT_EQ(shapes[0], "assistant||null|");
    EXPECT_EQ(shapes[1], "|par|null|-");
    std::vector<std::string> told;
    for (const auto& f : k.failures) told.push_back("|\n[agent failed: " + f + "]|null|-");
    EXPECT_NE(std::find(told.begin(), told.end(), shapes[2]), told.end()) << shapes[2];
    EXPECT_EQ(shapes[3], "||length|failed");
    EXPECT_EQ(shapes[4], "[DONE]");
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    check(k);
  }
}

TEST(CompatOpenAI, MemoryAgentsKeepTheirExchanges) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["mem"] = {{"Hel", "lo"}, ok({{"answer", "Hello!"}})};
  agents.memory["mem"] = true;
  agents.by_id["forgetful"] = {{}, ok({{"answer", "no"}})};
  qel::RunResult failed;
  failed.Error = "boom";
  agents.by_id["memfail"] = {{}, failed};
  agents.memory["memfail"] = true;
  agents.by_id["memtok"] = {{"only ", "tokens"}, ok(base::Json::object())};
  agents.memory["memtok"] = true;
  ServedConsole c{agents.deps()};
  // The test opens the history itself, over the same home as the console, and so reads what was
  // stored rather than what a reply claims.
  auto history = chatHistory::open(*qel::Home());
  ASSERT_TRUE(history);

  auto post = [&](std::string_view model, std::string_view messages, std::string_view extra = "") {
    auto r = c.fetch("POST", kPath, {kJSON}, body(model, messages, extra));
    // Both statuses are fine here: a failed agent gives 502 for a whole reply but 200 for a
    // stream.
    EXPECT_TRUE(r.status == 200 || r.status == 502) << r.body;
    return r;
  };
  // Plain, then streamed: both stored under the chat page's key.
  post("mem", R"([{"role":"user","content":"one"}])");
  post("mem", R"([{"role":"user","content":"two"}])", R"(,"stream":true)");
  // A caller's user has a thread of its own; blanks alone are no user.
  post("mem", R"([{"role":"USER","content":"three"},{"role":"assistant","content":"a"}])", R"(,"user":"  alice ")");
  post("mem", R"([{"role":"user","content":"four"}])", R"(,"user":"   ")");
  // The last user message is empty: only the answer is stored.
  post("mem", R"([{"role":"user","content":"q"},{"role":"user","content":""}])", R"(,"user":"bob")");
  // Neither a failure nor an agent without memory is stored; the token
  // text stands in for an empty answer.
  post("memfail", R"([{"role":"user","content":"five"}])");
  post("memfail", R"([{"role":"user","content":"six"}])", R"(,"stream":true)");
  post("forgetful", R"([{"role":"user","content":"seven"}])");
  post("memtok", R"([{"role":"user","content":"eight"}])", R"(,"stream":true)");

  auto turns = [&](const std::string& key) {
    std::vector<std::string> out;
    // The error text is appended so that a stored failure would show up in the comparison.
    for (const auto& m : (*history)->load(key)) out.push_back(m.Prompt + "->" + m.OutputText + m.ErrMsg);
    return out;
  };
  // The streamed "two" can be read without waiting, because the exchange is recorded before the
  // stream ends. "four" is in this thread since a user of blanks trims to nothing and adds no "#"
  // part to the key.
  EXPECT_EQ(turns("mem"), (std::vector<std::string>{"one->Hello!", "two->Hello!", "four->Hello!"}));
  // The name is trimmed before it joins the key, the role "USER" is matched without regard to
  // case, and the prompt is the last user message even though an assistant message follows it.
  EXPECT_EQ(turns("mem#alice"), (std::vector<std::string>{"three->Hello!"}));
  EXPECT_EQ(turns("mem#bob").size(), 1u);
  EXPECT_EQ(turns("memfail"), std::vector<std::string>{});
  EXPECT_EQ(turns("forgetful"), std::vector<std::string>{});
  // The result is an empty object, so the stored answer is the joined token text, "only " and
  // "tokens".
  EXPECT_EQ(turns("memtok"), (std::vector<std::string>{"eight->only tokens"}));

  // The next run of a memory agent gets its thread; others get none.
  agents.runs.clear();
  post("mem", R"([{"role":"user","content":"again"}])", R"(,"user":"alice")");
  post("forgetful", R"([{"role":"user","content":"again"}])");
  ASSERT_EQ(agents.runs.size(), 2u);
  ASSERT_NE(agents.runs[0].second.History, nullptr);
  const auto& msgs = agents.runs[0].second.History->Messages;
  // One stored exchange becomes two messages, the prompt and then the answer. "again" is not among
  // them, because the history is loaded before the run and the new message travels in the inputs,
  // and the turns of plain "mem" stay out of this thread.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, "three");
  EXPECT_EQ(msgs[1].Content, "Hello!");
  EXPECT_EQ(agents.runs[1].second.History, nullptr);
}

TEST(CompatOpenAI, SimultaneousRequestsForOneAgentBothRun) {
  testsupport::TempHome home;
  Agents agents;
  agents.by_id["both"] = {{}, ok({{"answer", "done"}})};
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Each run waits until the other has started too.
  agents.beforeResult = [&] {
    std::unique_lock<std::mutex> l(mu);
    waiting++;
    cv.notify_all();
    // The second run to arrive finds the count at 2 and goes straight on, and its notify releases
    // the first.
    cv.wait_for(l, 20s, [&] { return waiting >= 2; });
  };
  ServedConsole c{agents.deps()};
  httpserver::testing::RawResponse a, b;
  std::thread t([&] { a = c.fetch("POST", kPath, {kJSON}, body("both")); });
  // One request asks for a whole reply and the other for a stream, so both paths are in use at
  // once for the same agent.
  b = c.fetch("POST", kPath, {kJSON}, body("both", R"([{"role":"user","content":"x"}])", R"(,"stream":true)"));
  // `a` is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(b.body.find("\"content\":\"done\""), std::string::npos);
  EXPECT_EQ(waiting, 2);
}

}  // namespace
}  // namespace qelconsole
