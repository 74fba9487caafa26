#include "agentrun/events.h"

#include <gtest/gtest.h>

#include "agentrun/envelope.h"

namespace agentrun {
namespace {

Event token(std::string text) { return Event{"token", std::move(text), "", "", -1}; }
Event progress(std::string stage, int64_t pct) { return Event{"progress", "", "", std::move(stage), pct}; }

TEST(ParseEventLine, Events) {
  struct Case {
    std::string line;
    Event want;
  } cases[] = {
      {R"({"qel_event":"token","text":"hi"})", token("hi")},
      {"  \t{\"qel_event\": \"token\", \"text\": \"h\\u00e9\"}\r\n", token("h\xC3\xA9")},
      {R"({"qel_event":"token","text":null,"extra":[1,2]})", token("")},
      {R"({"qel_event":"token"})", token("")},
      {R"({"qel_event":"progress","stage":"load","pct":42})", progress("load", 42)},
      {R"({"qel_event":"progress","stage":"load"})", progress("load", -1)},
      {R"({"qel_event":"progress","stage":"load","pct":null})", progress("load", -1)},
      {R"({"qel_event":"progress","stage":"over","pct":150})", progress("over", 150)},
      {R"({"qel_event":"progress","stage":"under","pct":-7})", progress("under", -7)},
      {R"({"qel_event":"progress","pct":9223372036854775807})", progress("", 9223372036854775807LL)},
      // Fields of other kinds are dropped.
      {R"({"qel_event":"progress","stage":"s","text":"t"})", progress("s", -1)},
      {R"({"qel_event":"log","text":"line","stage":"s","pct":3})", Event{"log", "line", "stdout", "", -1}},
  };
  for (const auto& c : cases) {
    auto got = ParseEventLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(ParseEventLine, NotEvents) {
  const char* lines[] = {
      "",
      "   ",
      "plain output",
      "[1,2]",
      "{oops",
      R"({"qel_event":"token","text":"hi"} trailing)",
      R"({"text":"no kind"})",
      R"({"qel_event":"debug","text":"other kind"})",
      R"({"qel_event":"Token","text":"case matters"})",
      R"({"qel_event":5})",
      R"({"qel_event":"token","text":5})",
      R"({"qel_event":"log","text":["a"]})",
      R"({"qel_event":"progress","stage":7})",
      R"({"qel_event":"progress","stage":"s","pct":"50"})",
      R"({"qel_event":"progress","stage":"s","pct":50.5})",
      R"({"qel_event":"progress","stage":"s","pct":50.0})",
      R"({"qel_event":"progress","stage":"s","pct":5e1})",
      R"({"qel_event":"progress","stage":"s","pct":9223372036854775808})",
      R"({"qel_event":"progress","stage":"s","pct":true})",
      // A wrong type under a known key fails the line even for another kind.
      R"({"qel_event":"token","text":"t","pct":"x"})",
      R"({"ok":true,"result":{}})",
  };
  for (const char* line : lines) EXPECT_FALSE(ParseEventLine(line).has_value()) << line;
}

// An event line nested deeper than an envelope may be is no event: it stays
// ordinary output, where the envelope reader refuses it.
TEST(ParseEventLine, DepthLimit) {
  auto line = [](int extra_levels) {
    return R"({"qel_event":"token","text":"t","pad":)" + std::string(extra_levels, '[') +
           std::string(extra_levels, ']') + "}";
  };
  auto within = ParseEventLine(line(MaxEnvelopeDepth - 1));
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->Text, "t");
  EXPECT_FALSE(ParseEventLine(line(MaxEnvelopeDepth)).has_value());
  EXPECT_FALSE(ParseEventLine(line(9990)).has_value());
}

TEST(LogEvent, Fields) {
  EXPECT_EQ(LogEvent("oops", "stderr"), (Event{"log", "oops", "stderr", "", -1}));
}

}  // namespace
}  // namespace agentrun
