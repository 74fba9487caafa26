/*
 * Checks how output lines become events. A line has two ways through ParseEventLine: a strict
 * reader for plain ASCII lines without escapes, and the JSON decoder for what that reader turns
 * down. The tests cover accepted lines, refused lines and the nesting limit through
 * ParseEventLine, then call the strict reader and the decoder directly to hold the two to the same
 * result. A change to either reader has to keep them in step.
 */
#include "agentrun/events.h"

#include <gtest/gtest.h>

#include "agentrun/envelope.h"
#include "agentrun/internal.h"
#include "base/text.h"

namespace agentrun {
namespace {

// The values follow the member order of Event: Kind, Text, Stream, Stage, Pct. Four of these are
// strings, so swapping two of those members would still compile but change what the tests expect.
Event token(std::string text) { return Event{"token", std::move(text), "", "", -1}; }
Event progress(std::string stage, int64_t pct) { return Event{"progress", "", "", std::move(stage), pct}; }

// Pct is passed on without bounds, so 150 and -7 arrive as sent, and a missing or null value gives
// -1. The escape in the second line makes the strict reader give up, and the decoder turns it into
// the two bytes C3 A9. The largest 64-bit value has 19 digits, one over the strict reader's limit,
// so it also comes from the decoder.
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

// Refusals come from different steps: "plain output" fails at its first character, "{oops" in the
// decoder, and the line with no kind is read without trouble but its empty kind matches no event.
// Wrong types are refused while decoding, before the kind is looked at.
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
  // The unknown key "pad" sends the line past the strict reader to the decoder, which applies the
  // limit. The enclosing object is one level itself, so MaxEnvelopeDepth - 1 arrays reach the
  // limit exactly and one more exceeds it.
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

// The wrapper's own lines for plain text are read without a JSON tree.
// Whatever that reader accepts, the decoder must read alike; what it does
// not accept is left to the decoder.
TEST(ParseEventLine, PlainLinesReadAsTheDecoderReadsThem) {
  const std::vector<std::string> wrapper_lines = {
      R"({"text": "t", "qel_event": "token"})",
      R"({"text": " the", "qel_event": "token"})",
      R"({"text": "", "qel_event": "token"})",
      R"({"stage": "loading", "pct": 40, "qel_event": "progress"})",
      R"({"stage": "loading", "qel_event": "progress"})",
      R"({"stage": "x", "pct": -3, "qel_event": "progress"})",
      R"({"stage": "x", "pct": 0, "qel_event": "progress"})",
      R"({"text": "a log line", "qel_event": "log"})",
      R"({"qel_event":"token","text":"hi"})",
      "{ \"qel_event\" :\t\"token\" ,\r\"text\": \"x\" }",
      R"({"text": "t", "qel_event": "debug"})",
      R"({"text": "no kind"})",
  };
  for (const auto& line : wrapper_lines) {
    auto plain = readPlainEventLine(line);
    ASSERT_TRUE(plain.has_value()) << line;
    auto decoded = decodeWireEvent(line);
    ASSERT_TRUE(decoded.has_value()) << line;
    EXPECT_EQ(*plain, *decoded) << line;
  }
  // Each of these breaks a rule of the strict reader, such as no escapes, no unknown or repeated
  // keys, or at most 18 digits. Some are valid JSON all the same, like the 19-digit pct. The last
  // entry gives its length, 36, so that the NUL byte after the 35 characters stays in the string.
  const std::vector<std::string> left_to_the_decoder = {
      R"({"text": "caf\u00e9", "qel_event": "token"})",
      R"({"text": "a\nb", "qel_event": "token"})",
      R"({"text": "quote \" inside", "qel_event": "token"})",
      "{\"text\": \"caf\xc3\xa9\", \"qel_event\": \"token\"}",
      "{\"text\": \"tab\there\", \"qel_event\": \"token\"}",
      R"({"text": null, "qel_event": "token"})",
      R"({"text": "t", "qel_event": "token", "extra": 1})",
      R"({"text": "a", "text": "b", "qel_event": "token"})",
      R"({"qel_event": "token", "qel_event": "log", "text": "x"})",
      R"({"stage": "s", "pct": 50.0, "qel_event": "progress"})",
      R"({"stage": "s", "pct": 5e1, "qel_event": "progress"})",
      R"({"stage": "s", "pct": 05, "qel_event": "progress"})",
      R"({"stage": "s", "pct": -, "qel_event": "progress"})",
      R"({"stage": "s", "pct": 1234567890123456789, "qel_event": "progress"})",
      R"({"stage": "s", "pct": "50", "qel_event": "progress"})",
      R"({"text": 5, "qel_event": "token"})",
      R"({"text": "t", "qel_event": "token"} trailing)",
      R"({"text": "t", "qel_event": "token",})",
      R"({"text": "t" "qel_event": "token"})",
      R"({"text": "t", "qel_event": "token")",
      R"({})",
      R"({"text": "unterminated)",
      std::string("{\"text\": \"t\", \"qel_event\": \"token\"}\0", 36),
  };
  for (const auto& line : left_to_the_decoder) {
    EXPECT_FALSE(readPlainEventLine(line).has_value()) << line;
  }
  // Every line of the other tests, and these, read the same either way
  // through ParseEventLine.
  std::vector<std::string> all = wrapper_lines;
  all.insert(all.end(), left_to_the_decoder.begin(), left_to_the_decoder.end());
  for (const auto& line : all) {
    auto text = base::TrimSpaceView(line);
    auto plain = readPlainEventLine(text);
    if (plain) {
      // Comparing the optionals themselves makes a line that the decoder refuses count as a
      // failure too.
      EXPECT_EQ(plain, decodeWireEvent(text)) << line;
    }
  }
}

// ParseEventLine passes only "stdout", so the other stream is checked here.
TEST(LogEvent, Fields) { EXPECT_EQ(LogEvent("oops", "stderr"), (Event{"log", "oops", "stderr", "", -1})); }

}  // namespace
}  // namespace agentrun
