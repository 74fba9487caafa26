#include "qel/models/chat.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"
#include "qel/vault/keyshape.h"
#include "qel/vault/vault.h"
#include "qellog/qellog.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/model_testing.h"

namespace qel {
namespace {

using base::Json;
using testsupport::FakeModelServer;
using testsupport::ModelReply;
using Vars = std::map<std::string, std::string>;
using namespace std::chrono_literals;

using testsupport::bg;

Json content(std::string text) { return Json{{"choices", {{{"delta", {{"content", text}}}}}}}; }
Json toolDelta(Json delta) { return Json{{"choices", {{{"delta", {{"tool_calls", {delta}}}}}}}}; }

std::vector<ChatMessage> userSays(std::string text) { return {ChatMessage{"user", std::move(text), {}, "", ""}}; }

class StreamChatTest : public ::testing::Test {
 protected:
  Vars vars() { return {{"OPENAI_BASE_URL", srv.BaseURL()}, {"OPENAI_API_KEY", "sk-test-123456789"}}; }
  base::Result<ChatMessage> chat(const Vars& v, const std::string& model = "", const std::vector<ToolDef>& tools = {}) {
    return StreamChatCompletion(
        bg, v, model, userSays("hi"), [this](std::string_view t) { tokens.emplace_back(t); }, tools);
  }
  base::Result<ChatMessage> chat() { return chat(vars()); }

  FakeModelServer srv;
  std::vector<std::string> tokens;
};

TEST_F(StreamChatTest, TheRequest) {
  srv.Push("/chat/completions", ModelReply::Events({content("ok")}));
  ToolDef def{"function", {"list_agents", "List them.", Json{{"type", "object"}, {"properties", Json::object()}}}};
  Vars v = vars();
  v["OPENAI_BASE_URL"] += "///";
  std::vector<ChatMessage> history = {
      {"system", "be brief", {}, "", ""},
      {"assistant", "", {ToolCall{"c1", "function", {"list_agents", "{}"}}}, "", ""},
      {"tool", "{\"agents\":[]}", {}, "c1", "list_agents"},
  };
  auto r = StreamChatCompletion(bg, v, "", history, nullptr, {def});
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test-123456789");
  EXPECT_EQ(
      reqs[0].body,
      R"({"messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"list_agents","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"{\"agents\":[]}","tool_call_id":"c1","name":"list_agents"}],)"
      R"("model":"gpt-4o-mini","stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"list_agents","description":"List them.","parameters":{"properties":{},"type":"object"}}}]})");
  EXPECT_EQ(*r, (ChatMessage{"assistant", "ok", {}, "", ""}));
}

TEST_F(StreamChatTest, TheModelTheKeyAndTheTools) {
  struct Case {
    std::string arg;
    std::optional<std::string> var;
    std::string want;
  };
  const Case cases[] = {
      {"", std::nullopt, "gpt-4o-mini"},
      {"  ", " \t", "gpt-4o-mini"},
      {"", " llama ", " llama "},
      {" m ", "llama", " m "},
      {"\n", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + "|" + c.var.value_or("<absent>"));
    srv.Push("/chat/completions", ModelReply::Events({}));
    Vars v = {{"OPENAI_BASE_URL", srv.BaseURL()}, {"OPENAI_API_KEY", ""}};
    if (c.var) v["ORVEL_MASTER_CHAT_MODEL"] = *c.var;
    ASSERT_TRUE(chat(v, c.arg));
    auto req = srv.Requests().back();
    EXPECT_EQ(req.json()["model"], c.want);
    // No key, no Authorization; no tools, no "tools" key.
    EXPECT_EQ(req.headers.count("authorization"), 0u);
    EXPECT_FALSE(req.json().contains("tools"));
  }
}

TEST_F(StreamChatTest, NoBaseAddressSendsNothing) {
  for (const Vars& v : {Vars{}, Vars{{"OPENAI_BASE_URL", ""}}, Vars{{"OPENAI_BASE_URL", "///"}}}) {
    auto r = chat(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "no chat model configured — in your Vault, either add a cloud key whose provider matches it (an OpenAI "
              "key saved as \"openai\", a Groq key as \"groq\") or register a local model endpoint, with purpose "
              "\"chat\" or \"any\"");
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(StreamChatTest, TheStreamIsRead) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want_text;
    std::vector<ToolCall> want_calls;
    std::vector<std::string> want_tokens;
  };
  auto data = [](const Json& j) { return "data: " + j.dump() + "\n\n"; };
  const std::vector<Case> cases = {
      {"text in pieces, lines split across chunks",
       {"data: " + content("Hel").dump().substr(0, 10),
        content("Hel").dump().substr(10) + "\n\ndata:", content("lo").dump() + "\r\n\r\n"},
       "Hello",
       {},
       {"Hel", "lo"}},
      {"three deltas of one call",
       {data(
            toolDelta({{"index", 0}, {"id", "call_a"}, {"function", {{"name", "run_agent"}, {"arguments", "{\"re"}}}})),
        data(toolDelta({{"index", 0}, {"function", {{"arguments", "f\":\"x"}}}})),
        data(toolDelta({{"index", 0}, {"function", {{"arguments", "\"}"}}}}))},
       "",
       {{"call_a", "function", {"run_agent", R"({"ref":"x"})"}}},
       {}},
      {"first-seen order and ids made from the index",
       {data(toolDelta({{"index", 1}, {"function", {{"name", "list_agents"}}}})),
        data(toolDelta({{"index", 0}, {"id", "z"}, {"function", {{"name", "run_flow"}, {"arguments", "{}"}}}})),
        data(toolDelta({{"index", 1}, {"id", ""}, {"function", {{"name", ""}, {"arguments", "{}"}}}}))},
       "",
       {{"call_1", "function", {"list_agents", "{}"}}, {"z", "function", {"run_flow", "{}"}}},
       {}},
      {"deltas without an index run together",
       {data(toolDelta({{"function", {{"name", "a"}, {"arguments", "[1"}}}})),
        data(toolDelta({{"function", {{"name", "b"}, {"arguments", ",2]"}}}}))},
       "",
       {{"call_0", "function", {"b", "[1,2]"}}},
       {}},
      {"a call that never got a name is dropped",
       {data(toolDelta({{"index", 3}, {"id", "q"}, {"function", {{"arguments", "{}"}}}})), data(content("fine"))},
       "fine",
       {},
       {"fine"}},
      {"nothing after [DONE] counts", {data(content("a")), "data: [DONE]\n\n", data(content("b"))}, "a", {}, {"a"}},
      {"lines that are not data, and payloads that do not decode",
       {": comment\n", "event: message\nid: 7\nretry: 100\n", "Data: " + content("no").dump() + "\n",
        "data: {not json\n", "data: " + Json{{"choices", "many"}}.dump() + "\n",
        "data: " + Json{{"choices", {{{"delta", {{"content", 5}}}}}}}.dump() + "\n",
        "data: " + Json{{"error", {{"message", ""}}}}.dump() + "\n", "  data:  " + content("yes").dump() + "  \n"},
       "yes",
       {},
       {"yes"}},
      {"every choice feeds the one answer",
       {data(Json{{"choices", {{{"delta", {{"content", "x"}}}}, {{"delta", {{"content", "y"}}}}}}})},
       "xy",
       {},
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply reply;
    reply.content_type = "text/event-stream";
    reply.chunks = c.chunks;
    reply.chunks.push_back("data: [DONE]\n\n");
    srv.Push("/chat/completions", reply);
    tokens.clear();
    auto r = chat();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Role, "assistant");
    EXPECT_EQ(r->Content, c.want_text);
    EXPECT_EQ(r->ToolCalls, c.want_calls);
    EXPECT_EQ(tokens, c.want_tokens);
  }
}

// How a stream ends decides whether the answer is whole: "[DONE]" or a
// finish_reason says so; a stream that only stops was cut short, and says
// that in its text, with the calls it had begun left out.
TEST_F(StreamChatTest, AnAnswerThatEndsEarlySaysSo) {
  const std::string cut(kAnswerCutOff);
  auto data = [](const Json& j) { return "data: " + j.dump() + "\n\n"; };
  Json stop = content("z");
  stop["choices"][0]["finish_reason"] = "stop";
  Json toolsDone = Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}};
  const Json begun =
      toolDelta({{"index", 0}, {"id", "c"}, {"function", {{"name", "run_agent"}, {"arguments", "{\"re"}}}});
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want_text;
    size_t want_calls;
    std::vector<std::string> want_tokens;
  };
  const std::vector<Case> cases = {
      {"a finish_reason without [DONE] is a whole answer", {data(content("a")), data(stop)}, "az", 0, {"a", "z"}},
      {"and so on a last line without a line feed", {"data: " + stop.dump()}, "z", 0, {"z"}},
      {"a call with its finish_reason is kept", {data(begun), data(toolsDone)}, "", 1, {}},
      {"text, then the stream stops", {data(content("Hel"))}, "Hel\n\n" + cut, 0, {"Hel", "\n\n" + cut}},
      {"a call begun, then the stream stops", {data(begun)}, cut, 0, {cut}},
      {"an empty body", {}, cut, 0, {cut}},
      {"comments only", {": waiting\n\n"}, cut, 0, {cut}},
      {"a plain JSON completion is no stream",
       {Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "hidden"}}}, {"finish_reason", "stop"}}}}}
            .dump()},
       cut,
       0,
       {cut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply reply;
    reply.content_type = "text/event-stream";
    reply.chunks = c.chunks;
    srv.Push("/chat/completions", reply);
    tokens.clear();
    auto r = chat();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Content, c.want_text);
    EXPECT_EQ(r->ToolCalls.size(), c.want_calls);
    EXPECT_EQ(tokens, c.want_tokens);
  }

  // A server that closes the connection in the middle of its answer, with
  // no length or chunking to tell that anything is missing.
  httpclient::testing::RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                                     data(content("half")));
  tokens.clear();
  auto r = chat({{"OPENAI_BASE_URL", raw.URL("/v1")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "half\n\n" + cut);
}

// A model that goes silent fails the call after the idle limit, before its
// reply and in the middle of its stream; pauses shorter than the limit,
// however many, do not.
TEST_F(StreamChatTest, ASilentModelTimesOut) {
  const ChatStreamLimits limits{300ms};
  for (bool mid_stream : {false, true}) {
    SCOPED_TRACE(mid_stream);
    ModelReply reply = ModelReply::Events({content("start")}, false);
    reply.hang_before_headers = !mid_stream;
    reply.hang_after_chunks = mid_stream;
    srv.Push("/chat/completions", reply);
    tokens.clear();
    auto started = std::chrono::steady_clock::now();
    auto r = StreamChatCompletion(
        bg, vars(), "", userSays("hi"), [this](std::string_view t) { tokens.emplace_back(t); }, {}, limits);
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(r.error().message(), "the model sent nothing for 300ms, so its answer was given up");
    EXPECT_TRUE(r.error().Is(httpclient::ErrIdle));
    EXPECT_EQ(tokens, mid_stream ? std::vector<std::string>{"start"} : std::vector<std::string>{});
  }

  std::vector<Json> pieces(30, content("."));
  ModelReply paced = ModelReply::Events(pieces);
  paced.gate = [](size_t) { std::this_thread::sleep_for(50ms); };
  srv.Push("/chat/completions", paced);
  auto r = StreamChatCompletion(bg, vars(), "", userSays("hi"), nullptr, {}, ChatStreamLimits{1s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, std::string(30, '.'));
}

// The gathered answer (text and call arguments alike) stops at its cap:
// the turn fails with a plain message and the callback has seen no more
// than the cap.
TEST_F(StreamChatTest, AnOversizedAnswerIsStopped) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string name;
    ChatStreamLimits limits;
    std::vector<Json> payloads;
    std::string want_error;  // empty: the answer is whole
  };
  std::vector<Json> ten(10, content(hundred));
  std::vector<Json> eleven = ten;
  eleven.push_back(content("y"));
  std::vector<Json> args = {toolDelta({{"index", 0}, {"function", {{"name", "run"}, {"arguments", hundred}}}})};
  for (int i = 0; i < 9; i++) args.push_back(toolDelta({{"index", 0}, {"function", {{"arguments", hundred}}}}));
  // Calls that only name themselves by index and id keep memory too.
  std::vector<Json> ids, bare;
  for (int i = 0; i < 11; i++) ids.push_back(toolDelta({{"index", i}, {"id", hundred}}));
  for (int i = 0; i < 200; i++) bare.push_back(toolDelta({{"index", i}}));
  const std::string big(65536, 'b');
  std::vector<Json> past_default(65, content(big));
  const std::vector<Case> cases = {
      {"exactly the cap", {1s, 1000}, ten, ""},
      {"one byte past it", {1s, 1000}, eleven, "the model's answer passed 1000 bytes, so it was stopped and not used"},
      {"tool arguments count too",
       {1s, 1000},
       args,
       "the model's answer passed 1000 bytes, so it was stopped and not used"},
      {"tool call ids count too",
       {1s, 1000},
       ids,
       "the model's answer passed 1000 bytes, so it was stopped and not used"},
      {"every call counts", {1s, 1000}, bare, "the model's answer passed 1000 bytes, so it was stopped and not used"},
      {"the default cap", {}, past_default, "the model's answer passed 4 MiB, so it was stopped and not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Push("/chat/completions", ModelReply::Events(c.payloads));
    size_t seen = 0;
    auto r = StreamChatCompletion(
        bg, vars(), "", userSays("hi"), [&](std::string_view t) { seen += t.size(); }, {}, c.limits);
    EXPECT_LE(seen, c.limits.max_answer_bytes);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Content.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_error);
    EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge));
  }
}

TEST_F(StreamChatTest, EachPieceReachesTheCallbackBeforeTheNextArrives) {
  std::atomic<bool> first{false}, seen_in_time{false};
  ModelReply reply = ModelReply::Events({content("one"), content("two")});
  reply.gate = [&](size_t i) {
    if (i != 1) return;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!first && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    seen_in_time = first.load();
  };
  srv.Push("/chat/completions", reply);
  std::vector<std::string> got;
  auto r = StreamChatCompletion(bg, vars(), "", userSays("hi"),
                                [&](std::string_view t) {
                                  got.emplace_back(t);
                                  first = true;
                                },
                                {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(seen_in_time);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST_F(StreamChatTest, AnErrorInTheStreamFailsTheCall) {
  srv.Push("/chat/completions",
           ModelReply::Events({content("partial "), Json{{"error", {{"message", "overloaded"}}}}, content("never")}));
  auto r = chat();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model endpoint error: overloaded");
}

TEST_F(StreamChatTest, LineLimit) {
  const size_t kLimit = 1048576;
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {":" + std::string(kLimit - 1, 'x'), true},         // a comment line of exactly the limit
      {":" + std::string(kLimit - 1, 'x') + "\r", true},  // and its carriage return
      {":" + std::string(kLimit, 'x'), false},
      {"data: \"" + std::string(2 * kLimit, 'x') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    ModelReply reply;
    reply.content_type = "text/event-stream";
    // Sent in pieces, so that the line grows across reads.
    for (size_t i = 0; i < c.line.size(); i += 100000) reply.chunks.push_back(c.line.substr(i, 100000));
    reply.chunks.push_back(fmt::format("\ndata: {}\ndata: [DONE]\n", content("after").dump()));
    srv.Push("/chat/completions", reply);
    tokens.clear();
    auto r = chat();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Content, "after");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "read model stream: an event stream line is longer than 1048576 bytes");
      EXPECT_TRUE(tokens.empty());
    }
  }
}

TEST_F(StreamChatTest, RefusalsQuoteTheBodyShortly) {
  srv.Push("/chat/completions", ModelReply::JSON(Json{{"error", {{"message", "bad key"}}}}, 401));
  auto r = chat();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(model endpoint returned HTTP 401: {"error":{"message":"bad key"}})");

  // A long body is quoted in part, cut on a character boundary.
  ModelReply big;
  big.status = 500;
  big.content_type = "text/plain";
  big.body = "  x";
  for (int i = 0; i < 40000; ++i) big.body += "é";
  srv.Push("/chat/completions", big);
  r = chat();
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(base::HasPrefix(msg, "model endpoint returned HTTP 500: xéé")) << msg.substr(0, 60);
  EXPECT_LE(msg.size(), 1200u);
  EXPECT_TRUE(base::ValidUTF8(msg));
  EXPECT_TRUE(base::HasSuffix(msg, "… (65534 bytes)")) << msg.substr(msg.size() - 40);  // the 64 KiB read, trimmed
}

TEST_F(StreamChatTest, AKeyFiledUnderTheWrongProviderGetsAdvice) {
  // A key of a recognised shape sent to an endpoint of no provider it
  // matches: the refusal carries the vault's advice after a blank line.
  std::string key;
  for (const char* candidate : {"gsk_", "sk-ant-", "pplx-", "AIza"}) {
    if (ProviderFromKeyShape(std::string(candidate) + "0123456789abcdef")) {
      key = std::string(candidate) + "0123456789abcdef";
      break;
    }
  }
  ASSERT_FALSE(key.empty());
  std::string hint = endpointErrorHint(401, srv.BaseURL(), key);
  ASSERT_FALSE(hint.empty());
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    srv.Push("/chat/completions", ModelReply::JSON(Json{{"error", "denied"}}, status));
    auto r = chat({{"OPENAI_BASE_URL", srv.BaseURL()}, {"OPENAI_API_KEY", key}});
    ASSERT_FALSE(r);
    std::string plain = fmt::format(R"(model endpoint returned HTTP {}: {{"error":"denied"}})", status);
    EXPECT_EQ(r.error().message(),
              status == 500 ? plain : plain + "\n\n" + endpointErrorHint(status, srv.BaseURL(), key));
  }
}

TEST_F(StreamChatTest, RedirectsAreNotFollowed) {
  ModelReply moved;
  moved.status = 307;
  moved.headers = {{"Location", srv.BaseURL() + "/elsewhere"}};
  moved.body = "moved";
  moved.content_type = "text/plain";
  srv.Push("/chat/completions", moved);
  srv.Push("/elsewhere", ModelReply::Events({content("stolen")}));
  auto r = chat();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model endpoint returned HTTP 307: moved");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(StreamChatTest, CancellingBeforeTheReplyAndWhileItStreams) {
  for (bool mid_stream : {false, true}) {
    SCOPED_TRACE(mid_stream);
    ModelReply reply = ModelReply::Events({content("start")}, false);
    reply.hang_before_headers = !mid_stream;
    reply.hang_after_chunks = mid_stream;
    srv.Push("/chat/completions", reply);
    auto [ctx, cancel] = base::WithCancel(bg);
    size_t before = srv.Requests().size();
    std::thread canceller([&, cancel = cancel] {
      srv.WaitForRequests(before + 1);
      if (mid_stream) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (tokens.empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      }
      cancel();
    });
    tokens.clear();
    auto r = StreamChatCompletion(ctx, vars(), "", userSays("hi"),
                                  [this](std::string_view t) { tokens.emplace_back(t); }, {});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    if (mid_stream) {
      EXPECT_EQ(r.error().message(), "read model stream: context canceled");
    } else {
      EXPECT_EQ(r.error().message(),
                fmt::format("Post {}: context canceled", base::Quote(srv.BaseURL() + "/chat/completions")));
    }
  }
}

TEST_F(StreamChatTest, ABrokenStreamAndNoServer) {
  std::string partial = "data: " + content("a").dump() + "\n\n";
  httpclient::testing::RawServer raw(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\n{}", partial));
  auto r = chat({{"OPENAI_BASE_URL", raw.URL("/v1")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read model stream: unexpected EOF");

  // Nothing listens on port 1.
  r = chat({{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "Post \"http://127.0.0.1:1/v1/chat/completions\": dial tcp"))
      << r.error().message();
}

TEST_F(StreamChatTest, TheLogNamesTheCallWithoutTheKeyOrTheAddressesPassword) {
  testsupport::TempDir dir;
  qellog::Init(dir.path(), true);
  srv.Push("/chat/completions", ModelReply::Events({content("x")}));
  srv.Push("/chat/completions", ModelReply::JSON(Json{{"error", "nope"}}, 403));
  std::string base = "http://user:hunter2@" + srv.BaseURL().substr(7);
  ASSERT_TRUE(chat({{"OPENAI_BASE_URL", base}, {"OPENAI_API_KEY", ""}}));
  ASSERT_FALSE(chat({{"OPENAI_BASE_URL", base}, {"OPENAI_API_KEY", "plainkey"}}, "m1"));
  qellog::Close();
  qellog::Init("", false);
  std::string log = testsupport::ReadAll(base::JoinPath(dir.path(), "debug.log"));
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("plainkey"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("llm: POST {}/chat/completions model=gpt-4o-mini messages=1 tools=0 key=(none)",
                                 srv.BaseURL())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("llm: HTTP 200, streaming"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("model=m1 messages=1 tools=0 key=…(len 8)")), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("llm: HTTP 403 from {}: {{\"error\":\"nope\"}}", srv.BaseURL())), std::string::npos)
      << log;
}

TEST(ChatRecords, MessagesReadBackAsWritten) {
  ChatMessage m{"assistant", "", {ToolCall{"c", "function", {"n", ""}}}, "", ""};
  std::string text = base::Marshal(ToJson(m));
  EXPECT_EQ(
      text,
      R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":""}}]})");
  ChatMessage back;
  ASSERT_TRUE(decodeJSON(*base::ParseOrdered(text), back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(base::Marshal(ToJson(ChatMessage{"user", "", {}, "", ""})), R"({"role":"user"})");
}

}  // namespace
}  // namespace qel
