/*
 * Runs the chat-completions formats from request text to reply bytes: bodies go through
 * DecodeRequest, their messages through TextContent and RunInput, and replies, chunks and errors
 * are built, marshalled and compared with literal JSON. The tables are walked row by row in one
 * loop, each failure printing the row's label or model. Replies take their time from the clock, so
 * stable clears it before bytes are compared. A last test decodes a marshalled chunk again, which
 * covers the reading side of the codec.
 */
#include "openaicompat/openaicompat.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"

namespace openaicompat {
namespace {

// The messages of a request body's "messages" array.
std::vector<Message> messagesOf(const std::string& json_array) {
  // The array is spliced into an otherwise valid body, so the messages take the same decoding path
  // as a request. json_array must be complete JSON, brackets included.
  auto r = DecodeRequest(R"({"model":"m","messages":)" + json_array + "}");
  // ASSERT_ macros return void and can't be used in a function that returns a value; throwing
  // fails the test with the decoder's message and keeps r-> from being reached on an error.
  if (!r) throw std::runtime_error(r.error().message());
  return r->Messages;
}

TEST(TextContent, EveryKindOfContent) {
  struct Case {
    const char* label;
    std::string message;  // one message object
    std::string want;
  };
  // Numbers come out in their shortest form, so 1.0 gives 1 and 2.50 gives 2.5. Between parts a
  // newline is added only once something was gathered: for the texts "", "a", "", "b" the first
  // empty one adds nothing, while the second leaves "a\n" before the next newline, giving
  // "a\n\nb".
  const std::vector<Case> cases = {
      {"absent", R"({"role":"user"})", ""},
      {"null", R"({"role":"user","content":null})", ""},
      {"string unchanged", R"({"role":"user","content":"  hi\n"})", "  hi\n"},
      {"empty string", R"({"role":"user","content":""})", ""},
      {"parts: text, other type without text, text alone",
       R"({"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"text":"b"}]})", "a\nb"},
      {"parts: type is not looked at", R"({"content":[{"type":"image","text":"seen"}]})", "seen"},
      {"parts: non-objects and non-string texts skipped", R"({"content":["s",1,null,{"text":2},{"text":"only"}]})",
       "only"},
      {"parts: a newline only once text was gathered",
       R"({"content":[{"text":""},{"text":"a"},{"text":""},{"text":"b"}]})", "a\n\nb"},
      {"parts: none with text", R"({"content":[{"type":"text"}]})", ""},
      {"empty array", R"({"content":[]})", ""},
      {"whole number", R"({"content":42})", "42"},
      {"number written with a fraction", R"({"content":1.0})", "1"},
      {"fraction", R"({"content":2.50})", "2.5"},
      {"boolean", R"({"content":true})", "true"},
      {"object: compact, keys sorted, HTML escaped", R"({"content":{"b":1, "a":"<x>"}})",
       R"({"a":"\u003cx\u003e","b":1})"},
  };
  for (const auto& c : cases) {
    auto msgs = messagesOf("[" + c.message + "]");
    // Stops the test here, since msgs[0] below must not be read from an empty vector.
    ASSERT_EQ(msgs.size(), 1u) << c.label;
    EXPECT_EQ(msgs[0].TextContent(), c.want) << c.label;
  }
  // TextMessage holds the text as a JSON string, so quotes and angle brackets must come back
  // unescaped, unlike the object row above, whose result stays JSON text with its escapes.
  EXPECT_EQ(TextMessage("assistant", "a \"q\" <b>").TextContent(), "a \"q\" <b>");
  EXPECT_EQ(Message{}.TextContent(), "");
}

TEST(RunInput, FromTheChat) {
  struct Case {
    const char* label;
    std::string messages;
    std::string want;  // the input map as compact JSON
  };
  // In the first row the last user text is empty, so "message" falls back to the earlier "q"; in
  // the second "  " is not empty and wins over "first". Messages with empty text still stay in the
  // "messages" list, and "system_prompt" is absent, not "", when no system message has text.
  const std::vector<Case> cases = {
      {"system, user, assistant, then an empty user text",
       R"([{"role":"system","content":"s"},{"role":"user","content":"q"},{"role":"assistant","content":"r"},
           {"role":"user","content":""}])",
       R"({"message":"q","messages":[{"content":"s","role":"system"},{"content":"q","role":"user"},)"
       R"({"content":"r","role":"assistant"},{"content":"","role":"user"}],"system_prompt":"s"})"},
      {"roles trimmed and lower-cased; white space is text",
       R"([{"role":" User ","content":"first"},{"role":"USER","content":"  "}])",
       R"({"message":"  ","messages":[{"content":"first","role":"user"},{"content":"  ","role":"user"}]})"},
      {"several system texts joined by a blank line, empty ones left out",
       R"([{"role":"system","content":"a"},{"role":"System","content":""},{"role":"system","content":[{"text":"b"}]}])",
       R"({"message":"","messages":[{"content":"a","role":"system"},{"content":"","role":"system"},)"
       R"({"content":"b","role":"system"}],"system_prompt":"a\n\nb"})"},
      {"no user message, no system message", R"([{"role":"assistant","content":"x"},{"content":"no role"}])",
       R"({"message":"","messages":[{"content":"x","role":"assistant"},{"content":"no role","role":""}]})"},
  };
  // RunInput returns a base::Json and not a record, so the wanted texts have their keys sorted:
  // "content" comes before "role", the reverse of what the Message codec writes.
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(RunInput(messagesOf(c.messages))), c.want) << c.label;
}

TEST(AnswerText, PicksWhatToShow) {
  struct Case {
    const char* label;
    std::string result;  // JSON; "" for none
    std::string want;
  };
  // The keys are tried in a fixed order, so "completion" wins though "summary" is written first.
  // An object under "result" is answered by the same rules: {"n":1} gives its own JSON and the
  // outer "x" is lost, while {} gives "" and so falls back to the whole outer object.
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"null", "null", ""},
      {"empty object", "{}", ""},
      {"answer untrimmed", R"({"answer":" hi ","text":"t"})", " hi "},
      {"key order, not object order", R"({"summary":"s","completion":"c"})", "c"},
      {"blank and non-string values skipped", R"({"answer":"  ","completion":5,"text":["x"],"output":"o"})", "o"},
      {"message and summary", R"({"message":"m","summary":"s"})", "m"},
      {"summary last", R"({"summary":"s","other":"x"})", "s"},
      {"inside result", R"({"result":{"summary":"x"},"n":1})", "x"},
      {"result without an answer: that object as JSON", R"({"result":{"n":1},"x":2})", R"({"n":1})"},
      {"empty result object: the whole result", R"({"result":{},"x":2})", R"({"result":{},"x":2})"},
      {"result that is not an object", R"({"result":"text"})", R"({"result":"text"})"},
      {"numeric member only", R"({"n":3})", R"({"n":3})"},
      {"keys sorted, HTML escaped", R"({"z":[1,2],"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","z":[1,2]})"},
      {"nested result answers first", R"({"result":{"result":{"answer":"deep"}}})", "deep"},
  };
  for (const auto& c : cases) {
    // Stays unset for the row without JSON, which keeps "no result" apart from the "null" row,
    // where the optional holds a JSON null. Both must show nothing.
    std::optional<base::Json> result;
    if (!c.result.empty()) {
      auto parsed = base::Parse(c.result);
      ASSERT_TRUE(parsed) << c.label;
      result = *parsed;
    }
    EXPECT_EQ(AnswerText(result), c.want) << c.label;
  }
}

TEST(ParseModelRef, AgentsFlowsAndBlanks) {
  struct Case {
    std::string model;
    std::string ref;  // "" when refused
    bool flow;
    std::string err;
  };
  // Case matters for the prefix: "Flow:x" and even "FLOW:" are agent references and are accepted,
  // while "flow:" with nothing after it is refused. The error quotes the model untrimmed, so "
  // flow:  " keeps its spaces in the message.
  const std::vector<Case> cases = {
      {"alice/echo", "alice/echo", false, ""},
      {"  alice/echo \t", "alice/echo", false, ""},
      {"agent:abc", "agent:abc", false, ""},
      {"flow: a→b ", "a→b", true, ""},
      {"flow:x", "x", true, ""},
      {" flow:x", "x", true, ""},  // trimmed before the prefix is looked for
      {"Flow:x", "Flow:x", false, ""},
      {"FLOW:", "FLOW:", false, ""},
      {"", "", false, "model is required: name the agent to run (its owner/name or id)"},
      {" \n\t", "", false, "model is required: name the agent to run (its owner/name or id)"},
      {"flow:", "", false, "model \"flow:\" names no flow"},
      {" flow:  ", "", false, "model \" flow:  \" names no flow"},
      {"flow:\t\"", "\"", true, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseModelRef(c.model);
    // A refused row ends here, because a failed result has no Ref or Flow to compare.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << base::Quote(c.model);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << base::Quote(c.model) << ": " << r.error().message();
    EXPECT_EQ(r->Ref, c.ref) << base::Quote(c.model);
    EXPECT_EQ(r->Flow, c.flow) << base::Quote(c.model);
  }
}

TEST(DecodeRequest, ReadsOneValueWithGoRules) {
  // The body holds a second object and junk after the first value; a model of " a/b " shows that
  // neither was read and that decoding doesn't trim, which is left to ParseModelRef. "temperature"
  // and "tools" are unknown keys and must not cause an error.
  auto r = DecodeRequest(R"( {"model":" a/b ","messages":[{"role":"user","content":"hi","name":"n"}],"stream":true,)"
                         R"("user":"u","max_tokens":12,"temperature":0.2,"tools":[]}{"model":"second"} junk)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Model, " a/b ");
  ASSERT_EQ(r->Messages.size(), 1u);
  EXPECT_EQ(r->Messages[0].Name, "n");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->User, "u");
  EXPECT_EQ(r->MaxTokens, 12);

  // As in Go, a top-level null is no error and leaves the record at its defaults, so a caller has
  // to check for missing messages itself.
  auto empty = DecodeRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Messages.empty());

  // These run from no value at all, through broken JSON, to sound JSON of the wrong type. 1.5 is
  // refused for an integer field rather than cut to 1, and a top-level array is refused although
  // null is accepted.
  for (const char* bad : {"", "   ", "{", "not json", R"({"model":1})", R"({"messages":{}})", R"({"stream":"yes"})",
                          R"({"max_tokens":1.5})", R"({"messages":[1]})", "[]"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
}

// The JSON text of a chunk or reply with its time set to 0.
template <typename T>
std::string stable(T v) {
  // v is a copy, so the caller's own Created is kept.
  v.Created = 0;
  return base::Marshal(ToJson(v));
}

TEST(Replies, WholeReplyBytes) {
  // Read before the reply is built and in whole seconds like Created, so the check holds even when
  // the clock moves on in between.
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Response r =
      BuildResponse(" a/b ", "agent-1", "Hello <b> & \u2028", Metadata{"agent-1", "a/b", "", "", "succeeded"}, "");
  EXPECT_GE(r.Created, before);
  EXPECT_EQ(stable(r),
            R"({"id":"chatcmpl-agent-1","object":"chat.completion","created":0,"model":" a/b ","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"Hello \u003cb\u003e \u0026 \u2028"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},)"
            R"("orvel_store":{"run_id":"agent-1","agent":"a/b","status":"succeeded"}})");
  // Without metadata "orvel_store" goes away, but usage is still written with zeros and an empty
  // answer still gives "content":"", where a chunk's delta would drop the key.
  Response bare = BuildResponse("m", "x", "", std::nullopt, "length");
  EXPECT_EQ(stable(bare),
            R"({"id":"chatcmpl-x","object":"chat.completion","created":0,"model":"m","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":""},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(Replies, ErrorBytes) {
  // "param" and "code" are left out independently of each other: the three replies have both,
  // neither, and "param" alone.
  EXPECT_EQ(base::Marshal(ToJson(NewError("model \"x\" is not an agent installed on this machine",
                                          "invalid_request_error", "model", "model_not_found"))),
            R"({"error":{"message":"model \"x\" is not an agent installed on this machine",)"
            R"("type":"invalid_request_error","param":"model","code":"model_not_found"}})");
  EXPECT_EQ(base::Marshal(ToJson(NewError("method not allowed, use POST", "invalid_request_error", "", ""))),
            R"({"error":{"message":"method not allowed, use POST","type":"invalid_request_error"}})");
  EXPECT_EQ(base::Marshal(ToJson(
                NewError("messages must contain at least one message", "invalid_request_error", "messages", ""))),
            R"({"error":{"message":"messages must contain at least one message","type":"invalid_request_error",)"
            R"("param":"messages"}})");
}

TEST(Replies, ChunkOrderForEachOutcome) {
  const std::string model = " a/b ";
  // Status is empty here, so the opening chunk shows no "status" key and the one in the closing
  // chunk can come only from ClosingChunks.
  const Metadata meta{"agent-1", model, "", "", ""};
  const std::string head = R"({"id":"chatcmpl-agent-1","object":"chat.completion.chunk","created":0,"model":" a/b ",)";
  // The text goes through Marshal so that the newline in the failure chunk is escaped in the
  // wanted bytes too.
  auto content = [&](const std::string& c) {
    return head + R"("choices":[{"index":0,"delta":{"content":)" + base::Marshal(base::Json(c)) +
           R"(},"finish_reason":null}]})";
  };
  const std::string opening = head + R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}],)"
                                     R"("orvel_store":{"run_id":"agent-1","agent":" a/b "}})";
  auto closing = [&](const char* reason, const char* status) {
    return head + R"("choices":[{"index":0,"delta":{},"finish_reason":")" + reason +
           R"("}],"orvel_store":{"run_id":"agent-1","agent":" a/b ","status":")" + status + R"("}})";
  };

  struct Case {
    const char* label;
    std::vector<std::string> tokens;
    bool ok;
    std::string answer, failure;
    std::vector<std::string> want;
  };
  // The first answer, "Hello!", differs from the joined tokens "Hello", so sending it again, whole
  // or in part, would change the list. An empty answer adds no chunk, and a failure of " " counts
  // as blank and becomes "unknown error".
  const std::vector<Case> cases = {
      {"tokens, then an answer that is not sent again",
       {"Hel", "lo"},
       true,
       "Hello!",
       "",
       {opening, content("Hel"), content("lo"), closing("stop", "succeeded")}},
      {"no tokens: the whole answer in one chunk",
       {},
       true,
       "x",
       "",
       {opening, content("x"), closing("stop", "succeeded")}},
      {"no tokens and no answer", {}, true, "", "", {opening, closing("stop", "succeeded")}},
      {"failure after tokens",
       {"par"},
       false,
       "",
       "boom",
       {opening, content("par"), content("\n[agent failed: boom]"), closing("length", "failed")}},
      {"failure without a text",
       {},
       false,
       "",
       " ",
       {opening, content("\n[agent failed: unknown error]"), closing("length", "failed")}},
  };
  for (const auto& c : cases) {
    // Plays a stream in sending order: opening chunk, one chunk for each token, closing chunks.
    // Whether the row has tokens is passed on as tokensSent, which decides if the answer is still
    // to be sent.
    std::vector<std::string> got{stable(FirstChunk(model, "agent-1", meta))};
    for (const auto& t : c.tokens) got.push_back(stable(BuildChunk(model, "agent-1", t, std::nullopt, std::nullopt)));
    for (auto& ch : ClosingChunks(model, "agent-1", meta, c.ok, !c.tokens.empty(), c.answer, c.failure))
      got.push_back(stable(ch));
    EXPECT_EQ(got, c.want) << c.label;
  }

  Chunk one = BuildChunk("m", "r", "<hi>", std::nullopt, std::nullopt);
  // ChunkEvent marshals the chunk itself, so the time is fixed beforehand instead of through
  // stable.
  one.Created = 7;
  EXPECT_EQ(ChunkEvent(one),
            "data: "
            R"({"id":"chatcmpl-r","object":"chat.completion.chunk","created":7,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"content":"\u003chi\u003e"},"finish_reason":null}]})"
            "\n\n");
  EXPECT_EQ(kDoneEvent, "data: [DONE]\n\n");
}

TEST(Replies, ChunksReadBackByTheCodec) {
  // What a client decodes from a closing chunk.
  Chunk last = ClosingChunks("m", "r", Metadata{"r", "m", "", "", ""}, false, false, "", "e").back();
  // Goes through the marshalled text, so what is decoded is what a client would receive.
  auto doc = base::ParseOrdered(base::Marshal(ToJson(last)));
  ASSERT_TRUE(doc);
  Chunk back;
  ASSERT_TRUE(decodeJSON(*doc, back));
  ASSERT_EQ(back.Choices.size(), 1u);
  EXPECT_EQ(back.Choices[0].FinishReason, std::optional<std::string>("length"));
  ASSERT_TRUE(back.OrvelStore);
  EXPECT_EQ(back.OrvelStore->Status, "failed");
  // The omitted "usage" must read back as unset, not as a Usage full of zeros.
  EXPECT_FALSE(back.Usage);
}

}  // namespace
}  // namespace openaicompat
