/*
 * Checks the A2A message, task and card formats by decoding JSON text, running the conversions and
 * comparing the JSON that comes out byte for byte. Messages enter through messageOf, which wraps a
 * bare message in a request so that the request decoder is exercised too. The task cases pass such
 * a message to NewTaskFor and its result on to CompleteTask and FailTask. The timestamp and the
 * status message id change from run to run, so stable checks their shape and puts fixed text in
 * their place before the comparison. The card cases fix the indented output and the choice between
 * the Host header and the listen address.
 */
#include "adapters/a2a/a2a.h"

#include <gtest/gtest.h>

#include "adapters/a2a/a2a_internal.h"
#include "base/text.h"

namespace adapters::a2a {
namespace {

// Throws when decoding fails because gtest's ASSERT macros work only in functions that return
// void; gtest reports the exception as a failure of the calling test.
Message messageOf(const std::string& json) {
  auto r = DecodeSendMessageRequest(R"({"message":)" + json + "}");
  if (!r) throw std::runtime_error(r.error().message());
  return r->Message;
}

TEST(Message, TextAndRunInput) {
  struct Case {
    const char* label;
    std::string message;
    std::string text;
    std::string input;  // RunInputFromMessage as compact JSON
  };
  // The role falls back to "user" only when it is blank after trimming: " " becomes "user", but "
  // User " keeps its spaces and its capital. A part counts only when its kind is exactly "text",
  // so "Text" adds nothing, nor does a file part that happens to carry a text key. Empty texts are
  // skipped before joining: "" and two spaces give just the two spaces, with no line break in
  // front.
  const std::vector<Case> cases = {
      {"two text parts", R"({"role":"user","parts":[{"kind":"text","text":"a"},{"kind":"text","text":"b"}]})", "a\nb",
       R"({"message":"a\nb","messages":[{"content":"a\nb","role":"user"}]})"},
      {"no role reaches the agent as user", R"({"parts":[{"kind":"text","text":"q"}]})", "q",
       R"({"message":"q","messages":[{"content":"q","role":"user"}]})"},
      {"blank role as user", R"({"role":" ","parts":[{"kind":"text","text":"q"}]})", "q",
       R"({"message":"q","messages":[{"content":"q","role":"user"}]})"},
      {"a role is passed unchanged", R"({"role":" User ","parts":[{"kind":"text","text":"q"}]})", "q",
       R"({"message":"q","messages":[{"content":"q","role":" User "}]})"},
      {"file and data parts skipped",
       R"({"role":"user","parts":[{"kind":"file","file":{"uri":"x"}},{"kind":"data","data":{"k":1}},)"
       R"({"kind":"text","text":"t"}]})",
       "t", R"({"message":"t","messages":[{"content":"t","role":"user"}]})"},
      {"only other kinds", R"({"role":"user","parts":[{"kind":"file","text":"not read"},{"kind":"Text","text":"x"}]})",
       "", R"({"message":"","messages":[{"content":"","role":"user"}]})"},
      {"empty texts skipped, white space kept", R"({"parts":[{"kind":"text","text":""},{"kind":"text","text":"  "}]})",
       "  ", R"({"message":"  ","messages":[{"content":"  ","role":"user"}]})"},
      {"no parts", R"({"role":"user"})", "", R"({"message":"","messages":[{"content":"","role":"user"}]})"},
  };
  for (const auto& c : cases) {
    Message m = messageOf(c.message);
    EXPECT_EQ(m.TextContent(), c.text) << c.label;
    // The run input holds the text twice, as the top-level message and as the content of the
    // single entry in messages, and both must agree with TextContent.
    EXPECT_EQ(base::Marshal(RunInputFromMessage(m)), c.input) << c.label;
  }
}

TEST(SendMessageRequest, DecodingAndBlocking) {
  // The keys "extra" and "acceptedOutputModes" have no field to go to and the word after the
  // closing brace is not JSON; neither may make the request fail.
  auto r = DecodeSendMessageRequest(
      R"({"message":{"role":"user","parts":[{"kind":"text","text":"hi"}],"messageId":"m1","taskId":"t1",)"
      R"("kind":"message","extra":1},"configuration":{"blocking":false,"acceptedOutputModes":["text/plain"]}} tail)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message.MessageID, "m1");
  EXPECT_EQ(r->Message.TaskID, "t1");
  EXPECT_FALSE(r->BlockingRequested());

  struct Case {
    std::string body;
    bool blocking;
  };
  // Blocking is the default: a missing configuration, an empty one and a null one all count as a
  // request to wait, as does an explicit true. It takes the explicit false of the request above to
  // turn it off.
  for (const auto& c : {Case{R"({"message":{}})", true}, Case{R"({"message":{},"configuration":{}})", true},
                        Case{R"({"message":{},"configuration":null})", true},
                        Case{R"({"message":{},"configuration":{"blocking":true}})", true}}) {
    auto d = DecodeSendMessageRequest(c.body);
    ASSERT_TRUE(d) << c.body;
    EXPECT_EQ(d->BlockingRequested(), c.blocking) << c.body;
  }
  // These are a body with nothing in it, an object cut short, values of the wrong type at each
  // level (an array for the message, an object for the parts, a number for a text, a string for
  // the flag) and a document that is not an object at all.
  for (const char* bad : {"", "{", R"({"message":[]})", R"({"message":{"parts":{}}})",
                          R"({"message":{"parts":[{"text":5}]}})", R"({"configuration":{"blocking":"no"}})", "7"}) {
    EXPECT_FALSE(DecodeSendMessageRequest(bad)) << bad;
  }
}

// The task's JSON with its timestamp replaced by "T", after checking it is
// RFC 3339 in UTC no earlier than `since`.
std::string stable(Task t, base::SysTime since) {
  // The marshalled string still has its quotes, hence the suffix of Z and a quote here and the
  // substr below, which drops the first and last characters before parsing.
  std::string stamp = base::Marshal(ToJson(t)["status"]["timestamp"]);
  EXPECT_TRUE(base::HasSuffix(stamp, "Z\"")) << stamp;
  auto parsed = base::ParseRFC3339(stamp.substr(1, stamp.size() - 2));
  EXPECT_TRUE(parsed) << stamp;
  if (parsed) {
    EXPECT_GE(*parsed, since) << stamp;
  }
  if (t.Status.Message) {
    const std::string& id = t.Status.Message->MessageID;
    // Twenty characters are the four of "msg-" and sixteen after it. The id is then overwritten in
    // t, which is this function's own copy, so the caller's task keeps its real id.
    EXPECT_TRUE(base::HasPrefix(id, "msg-") && id.size() == 20) << id;
    t.Status.Message->MessageID = "M";
  }
  auto j = ToJson(t);
  j["status"]["timestamp"] = "T";
  return base::Marshal(j);
}

TEST(Task, Transitions) {
  // Rounded down to whole microseconds, since a stamp written with fewer digits than the clock has
  // could otherwise seem earlier than the start of the test.
  const auto since = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const base::Json meta = {{"agent_id", "a1"}, {"local", true}};

  // The task's id comes from the first argument, while the message's task id becomes the context
  // id. No artifacts or metadata key may show up yet.
  Task fresh = NewTaskFor("a1", messageOf(R"({"taskId":"t1"})"));
  EXPECT_EQ(stable(fresh, since),
            R"({"id":"a1","contextId":"t1","status":{"state":"submitted","timestamp":"T"},"kind":"task"})");
  // A message without a usable task id, be it empty or only spaces, makes the task its own
  // context, so both ids are "a1".
  for (const char* task_id : {"", "  "}) {
    Task t = NewTaskFor("a1", messageOf(fmt::format(R"({{"taskId":"{}"}})", task_id)));
    EXPECT_EQ(t.ID, "a1");
    EXPECT_EQ(t.ContextID, "a1") << base::Quote(task_id);
  }

  struct Case {
    const char* label;
    Task task;
    std::string want;
  };
  // Each transition sets the outcome anew instead of adding to it: failing drops the artifacts,
  // completing drops the status message, and the metadata of the last call replaces the earlier
  // one even when it is absent or empty. An empty answer or reason still yields a part with a text
  // key. The artifact id is the task id plus "-result".
  const std::vector<Case> cases = {
      {"completed", CompleteTask(fresh, "ok", meta),
       R"({"id":"a1","contextId":"t1","status":{"state":"completed","timestamp":"T"},"artifacts":[{"artifactId":"a1-result",)"
       R"("name":"result","parts":[{"kind":"text","text":"ok"}]}],"kind":"task","metadata":{"agent_id":"a1","local":true}})"},
      {"completed with an empty answer keeps the text key", CompleteTask(fresh, "", std::nullopt),
       R"({"id":"a1","contextId":"t1","status":{"state":"completed","timestamp":"T"},"artifacts":[{"artifactId":"a1-result",)"
       R"("name":"result","parts":[{"kind":"text","text":""}]}],"kind":"task"})"},
      {"failed", FailTask(fresh, "boom <x>", meta),
       R"({"id":"a1","contextId":"t1","status":{"state":"failed","timestamp":"T","message":{"role":"agent",)"
       R"("parts":[{"kind":"text","text":"boom \u003cx\u003e"}],"messageId":"M","kind":"message"}},"kind":"task",)"
       R"("metadata":{"agent_id":"a1","local":true}})"},
      {"failed after completing drops the artifact; empty metadata is none",
       FailTask(CompleteTask(fresh, "ok", meta), "", base::Json::object()),
       R"({"id":"a1","contextId":"t1","status":{"state":"failed","timestamp":"T","message":{"role":"agent",)"
       R"("parts":[{"kind":"text","text":""}],"messageId":"M","kind":"message"}},"kind":"task"})"},
      {"completed after failing drops the status message", CompleteTask(FailTask(fresh, "x", meta), "y", std::nullopt),
       R"({"id":"a1","contextId":"t1","status":{"state":"completed","timestamp":"T"},"artifacts":[{"artifactId":"a1-result",)"
       R"("name":"result","parts":[{"kind":"text","text":"y"}]}],"kind":"task"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stable(c.task, since), c.want) << c.label;

  // Two failures get two status message ids.
  EXPECT_NE(FailTask(fresh, "x", std::nullopt).Status.Message->MessageID,
            FailTask(fresh, "x", std::nullopt).Status.Message->MessageID);
  // A client reads the task back.
  auto doc = base::ParseOrdered(base::Marshal(ToJson(CompleteTask(fresh, "ok", meta))));
  ASSERT_TRUE(doc);
  Task back;
  ASSERT_TRUE(decodeJSON(*doc, back));
  EXPECT_EQ(back.Artifacts.at(0).Parts.at(0).Text, "ok");
  // Comparing the metadata as a JSON value covers the reading direction too: the string and the
  // boolean must come back with their types.
  EXPECT_EQ(back.Metadata, std::optional<base::Json>(meta));
}

TEST(Card, HostsAndSkills) {
  // The skills go in as b2, a1, B0 and come out as B0, a1, b2: they are sorted by id in byte
  // order, where capitals come before small letters. The "{id}" in the card's URL stays as it is,
  // for the client to fill in.
  const std::string with_agents = MarshalCard(LocalCard(
      "localhost:7777", {LocalSkill("b2", "alice/beta"), LocalSkill("a1", "alice/alpha"), LocalSkill("B0", "x/<y>")}));
  // The raw string needs the delimiter J because the text itself contains a closing parenthesis
  // followed by a quote, in "orvel-store (local)", which would end a plain raw string.
  EXPECT_EQ(with_agents, R"J({
  "protocolVersion": "0.3.0",
  "name": "orvel-store (local)",
  "description": "Agents installed on this machine. Runs happen here; nothing leaves the box.",
  "url": "http://localhost:7777/v1/interop/a2a/{id}/message",
  "version": "1.0.0",
  "provider": {
    "organization": "orvel-store (local)",
    "url": "http://localhost:7777/"
  },
  "capabilities": {
    "streaming": false,
    "pushNotifications": false,
    "stateTransitionHistory": false
  },
  "defaultInputModes": [
    "text/plain"
  ],
  "defaultOutputModes": [
    "text/plain"
  ],
  "skills": [
    {
      "id": "B0",
      "name": "x/\u003cy\u003e",
      "description": "Installed on this machine.",
      "tags": [],
      "inputModes": [
        "text/plain"
      ],
      "outputModes": [
        "text/plain"
      ]
    },
    {
      "id": "a1",
      "name": "alice/alpha",
      "description": "Installed on this machine.",
      "tags": [],
      "inputModes": [
        "text/plain"
      ],
      "outputModes": [
        "text/plain"
      ]
    },
    {
      "id": "b2",
      "name": "alice/beta",
      "description": "Installed on this machine.",
      "tags": [],
      "inputModes": [
        "text/plain"
      ],
      "outputModes": [
        "text/plain"
      ]
    }
  ]
})J");

  // A card without skills must still have the key with an empty array; a key left out would read
  // as null here and fail.
  auto none = base::Parse(MarshalCard(LocalCard("127.0.0.1:41234", {})));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["skills"], base::Json::array());
  EXPECT_EQ((*none)["url"], "http://127.0.0.1:41234/v1/interop/a2a/{id}/message");
  EXPECT_EQ((*none)["provider"]["url"], "http://127.0.0.1:41234/");
}

TEST(Card, HostHeaderOnlyWhenLoopbackWithAPort) {
  const std::string listen = "127.0.0.1:41234";
  struct Case {
    std::string host;
    bool kept;
  };
  // The whole text has to match, because a card's URLs are built from the host it is given. Hence
  // the near misses: a loopback name that goes on, a user part, an octet with a leading zero or
  // above 255, three octets instead of four, and an IPv6 address without brackets. Ports are
  // tested at both edges: 1 and 65535 are kept, 0 and 65536 are not.
  const std::vector<Case> cases = {
      {"localhost:7777", true},
      {"LocalHost:7777", true},
      {"127.0.0.1:41234", true},
      {"127.1.2.3:80", true},
      {"[::1]:65535", true},
      {"localhost:1", true},
      {"", false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"localhost:", false},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:123456", false},
      {"localhost:80x", false},
      {"localhost:+80", false},
      {"localhost:80:81", false},
      {"evil.example:7777", false},
      {"localhost.evil.example:7777", false},
      {"user@localhost:7777", false},
      {"128.0.0.1:7777", false},
      {"127.0.0.1.evil:7777", false},
      {"127.0.0.01:7777", false},
      {"127.0.0.256:7777", false},
      {"127.0.0:7777", false},
      {"[::1]", false},
      {"[::2]:7777", false},
      {"[::1]7777", false},
      {"::1:7777", false},
      {"localhost:7777/x", false},
      {"localhost:7777\"}", false},
      {" localhost:7777", false},
  };
  for (const auto& c : cases) {
    // A refused host must give the listen address and never a repaired form of the header. Testing
    // the helper on the same list keeps CardHost and the helper to one rule.
    EXPECT_EQ(CardHost(c.host, listen), c.kept ? c.host : listen) << base::Quote(c.host);
    EXPECT_EQ(internal::isLoopbackHostPort(c.host), c.kept) << base::Quote(c.host);
  }
}

TEST(Internal, FirstNonEmpty) {
  EXPECT_EQ(internal::firstNonEmpty({"", " \t", " x ", "y"}), " x ");
  // The three bytes are the UTF-8 form of U+2003, an em space, so blank here includes Unicode
  // white space and not just the ASCII kind.
  EXPECT_EQ(internal::firstNonEmpty({"", "\xE2\x80\x83"}), "");
  EXPECT_EQ(internal::firstNonEmpty({}), "");
}

}  // namespace
}  // namespace adapters::a2a
