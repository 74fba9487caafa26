/*
 * Checks the path from captured output to a decoded Result, then the helpers on that path and the
 * reading of control blocks from output objects. The DecodeEnvelope tests cover accepted
 * envelopes, exact failure messages, and the limits on quoted text, total size and nesting, each
 * limit tried at its edge and just beyond. Separate tables pin lastJSONLine, Truncate and
 * ControlFromOutput, and the last test stores a Control in an output and reads it back.
 */
#include "agentrun/envelope.h"

#include <gtest/gtest.h>

#include "agentrun/internal.h"
#include "base/text.h"

namespace agentrun {
namespace {

using base::Json;

// The scan runs from the end, so later plain lines are skipped and an earlier "{not the envelope"
// is never reached. An object with none of the known keys still decodes, to a Result with its
// defaults, and therefore counts as not OK. Keys are case-sensitive: "OK" with a text value is an
// unknown key, not a badly typed "ok".
TEST(DecodeEnvelope, Decodes) {
  struct Case {
    std::string name;
    std::string out;
    bool ok;
    // Unset both when "result" is missing and when it is null; an empty object is a value of its
    // own.
    std::optional<Json> output;
    std::string error;
    std::optional<Control> control;
  } cases[] = {
      {"success", "{\"ok\":true,\"result\":{\"a\":1}}\n", true, Json{{"a", 1}}, "", std::nullopt},
      {"failure", "{\"ok\": false, \"error\": \"boom\"}", false, std::nullopt, "boom", std::nullopt},
      {"agent output before", "hello\n{not the envelope\n  {\"ok\":true,\"result\":{}}  \r\n", true, Json::object(), "",
       std::nullopt},
      {"plain lines after the envelope", "{\"ok\":true,\"result\":{\"x\":\"y\"}}\nbye\n\n", true, Json{{"x", "y"}}, "",
       std::nullopt},
      {"last line beginning with { wins", "{\"ok\":false,\"error\":\"first\"}\n{\"ok\":true}\n", true, std::nullopt, "",
       std::nullopt},
      {"object without envelope keys", "{\"answer\":42}", false, std::nullopt, "", std::nullopt},
      {"null fields stay unset", "{\"ok\":null,\"result\":null,\"error\":null,\"control\":null}", false, std::nullopt,
       "", std::nullopt},
      {"unknown keys ignored", "{\"ok\":true,\"extra\":[1],\"OK\":\"x\"}", true, std::nullopt, "", std::nullopt},
      {"control read", "{\"ok\":true,\"control\":{\"terminate\":true,\"reason\":\"done\"}}", true, std::nullopt, "",
       Control{true, "done"}},
      {"empty control", "{\"ok\":true,\"control\":{}}", true, std::nullopt, "", Control{}},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnvelope(c.out, "");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->OK, c.ok) << c.name;
    EXPECT_EQ(r->Output, c.output) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
    EXPECT_EQ(r->Control, c.control) << c.name;
  }
}

// Covers blank output, text that is not JSON, and fields of the wrong type. The standard error
// text shows up in the message for blank output alone. For "hello\nworld\n" no line begins with a
// brace, so the raw part quotes the whole trimmed output.
TEST(DecodeEnvelope, Failures) {
  struct Case {
    std::string out;
    std::string err;
    std::string want;  // whole message, or its beginning when it ends in "*"
  } cases[] = {
      {"", "boom", "empty stdout (stderr: boom)"},
      {" \n\t\r\n ", "Traceback...", "empty stdout (stderr: Traceback...)"},
      {"hello\nworld\n", "", "stdout was not a JSON envelope: * (raw: hello\nworld)"},
      {"{\"ok\":true,\"result\":{\"x\":NaN}}\n", "", "stdout was not a JSON envelope: *"},
      {"[1]\n", "", "stdout was not a JSON envelope: json: cannot read array into envelope (an object) (raw: [1])"},
      {"{\"ok\":\"yes\"}", "",
       "stdout was not a JSON envelope: json: cannot read string into field ok (a boolean) (raw: {\"ok\":\"yes\"})"},
      {"{\"ok\":true,\"result\":[1]}", "",
       "stdout was not a JSON envelope: json: cannot read array into field result (an object) (raw: "
       "{\"ok\":true,\"result\":[1]})"},
      {"{\"ok\":false,\"error\":3}", "",
       "stdout was not a JSON envelope: json: cannot read number 3 into field error (a string) (raw:*"},
      {"{\"ok\":true,\"control\":\"stop\"}", "",
       "stdout was not a JSON envelope: json: cannot read string into field control (an object) (raw:*"},
      {"{\"ok\":true,\"control\":{\"terminate\":1}}", "",
       "stdout was not a JSON envelope: json: cannot read number 1 into field terminate (a boolean) (raw:*"},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnvelope(c.out, c.err);
    ASSERT_FALSE(r) << c.out;
    const std::string& msg = r.error().message();
    // What stands before the star must begin the message and what stands after it must end it,
    // which leaves the parser's own wording open. A star at the end leaves an empty suffix, and
    // any message ends with that.
    auto star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.want);
    } else {
      EXPECT_EQ(msg.substr(0, star), c.want.substr(0, star)) << msg;
      EXPECT_TRUE(msg.ends_with(c.want.substr(star + 1))) << msg;
    }
  }
}

// The limit applies to the quoted text, not to the message as a whole: 600 bytes of standard error
// shrink to 512 plus the marker.
TEST(DecodeEnvelope, MessagesCutTheirQuotedTextAt512Bytes) {
  std::string err(600, 'e');
  auto r = DecodeEnvelope("  ", err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty stdout (stderr: " + std::string(512, 'e') + "…(truncated))");

  // The brace makes this the line that is picked, and the x after it makes the parse fail. Of its
  // 701 bytes, the message quotes the brace and 511 x's.
  std::string raw = "{";
  raw.append(700, 'x');
  r = DecodeEnvelope(raw, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("(raw: " + raw.substr(0, 512) + "…(truncated))")) << r.error().message();
}

// The limit is inclusive and counts the raw output, before any trimming or choice of line.
TEST(DecodeEnvelope, SizeLimit) {
  const std::string env = "{\"ok\":true,\"result\":{}}";
  // The envelope is 23 bytes and the newline 1, so 1048552 bytes of filler bring the total to
  // exactly 1048576.
  std::string exact = std::string(MaxEnvelopeStdout - env.size() - 1, 'x') + "\n" + env;
  ASSERT_EQ(exact.size(), 1048576u);
  auto r = DecodeEnvelope(exact, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK);

  // One more newline makes 1048577 bytes and is refused, though the envelope line itself is
  // unchanged.
  r = DecodeEnvelope(exact + "\n", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stdout exceeds 1048576 bytes");
}

// `depth` arrays nested in each other.
std::string nestedArray(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An envelope line may nest MaxEnvelopeDepth levels, the envelope object
// being the first and the result object the second. Deeper lines are
// refused before they are built: the decoded result is copied recursively.
TEST(DecodeEnvelope, DepthLimit) {
  // Opens two levels in 25 bytes, so arrays appended to it start at level 3 and offset 25. The one
  // that opens level 1001 is the 999th, at offset 25 + 998 = 1023. Wrapping the arrays in one more
  // bracket keeps that offset, as the extra bracket takes up one level and one byte.
  const std::string head = "{\"ok\":true,\"result\":{\"a\":";
  // The byte of the bracket that opens level 1001.
  const size_t over = head.size() + (MaxEnvelopeDepth - 2);
  struct Case {
    std::string name;
    std::string out;
    std::string want;  // empty: accepted
  } cases[] = {
      {"result 998 levels deep", head + nestedArray(MaxEnvelopeDepth - 2) + "}}\n", ""},
      {"result 999 levels deep", head + nestedArray(MaxEnvelopeDepth - 1) + "}}\n",
       "stdout was not a JSON envelope: exceeded max depth of 1000 at byte " + std::to_string(over)},
      {"result 9,990 levels deep", head + nestedArray(9990) + "}}\n",
       "stdout was not a JSON envelope: exceeded max depth of 1000 at byte " + std::to_string(over)},
      {"a few deep arrays in 100 KB",
       head + "[" + nestedArray(9990) + "," + nestedArray(9990) + "," + nestedArray(9990) + "," + nestedArray(9990) +
           "," + nestedArray(9990) + "]}}\n",
       "stdout was not a JSON envelope: exceeded max depth of 1000 at byte " + std::to_string(over)},
      {"deep value under an ignored key", "{\"ok\":true,\"x\":" + nestedArray(5000) + "}",
       "stdout was not a JSON envelope: exceeded max depth of 1000 at byte " +
           std::to_string(std::string("{\"ok\":true,\"x\":").size() + (MaxEnvelopeDepth - 1))},
      {"deep object",
       head +
           [] {
             std::string o;
             // Each level costs five bytes here, not one, so the brace that opens level 1001 lies
             // 998 * 5 = 4990 bytes after the head.
             for (int i = 0; i < 9990; i++) o += "{\"k\":";
             return o + "1" + std::string(9990, '}');
           }() +
           "}}",
       "stdout was not a JSON envelope: exceeded max depth of 1000 at byte " +
           std::to_string(head.size() + (MaxEnvelopeDepth - 2) * 5)},
      {"brackets inside a text do not count", "{\"ok\":true,\"result\":{\"s\":\"" + nestedArray(5000) + "\"}}", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnvelope(c.out, "");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r->OK) << c.name;
      ASSERT_TRUE(r->Output) << c.name;
      Json copy = *r->Output;  // what later steps do with a result
      EXPECT_EQ(copy, *r->Output) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Each refused output is a single line, so the trimmed output equals the line that the message
    // quotes, cut at the same 512 bytes.
    EXPECT_EQ(r.error().message(), c.want + " (raw: " + Truncate(base::TrimSpace(c.out), 512) + ")") << c.name;
  }
}

// The contents need not be JSON: "{2}" wins over "{1}" by position alone. A brace further into a
// line does not count, so "x {not at start}" comes back through the fallback that returns the
// whole trimmed output.
TEST(LastJSONLine, PicksTheEnvelopeLine) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"a\n{\"ok\":true}\nb\n", "{\"ok\":true}"},
      {"{1}\n{2}", "{2}"},
      {"  {x}  \n\n", "{x}"},
      {"no braces here\n", "no braces here"},
      {"{only}", "{only}"},
      {"", ""},
      {"\n\n", ""},
      {"x {not at start}\n", "x {not at start}"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastJSONLine(c.out), c.want) << c.out;
}

// The limit counts bytes, and text of exactly n bytes is returned without a marker. At n = 0
// nothing but the marker is left, unless the text is empty too.
TEST(Truncate, CutsAtByteCount) {
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc…(truncated)");
  EXPECT_EQ(Truncate("", 0), "");
  EXPECT_EQ(Truncate("a", 0), "…(truncated)");
  // A cut inside a character backs off to its start, so the text stays UTF-8.
  EXPECT_EQ(Truncate("aé", 2), "a…(truncated)");
  // The é takes bytes 2 and 3, so a cut at 3 falls on a character boundary and keeps it.
  EXPECT_EQ(Truncate("aéb", 3), "aé…(truncated)");
}

// An object under "control" is found whatever it holds; fields of the wrong type keep their
// defaults instead of failing the lookup. Null, text or an array there is not found, nor is
// anything in an output that is not itself an object.
TEST(ControlFromOutput, Lookup) {
  struct Case {
    Json output;
    std::optional<Control> want;
  } cases[] = {
      {Json{{"control", Json::object()}}, Control{false, ""}},
      {Json{{"control", {{"terminate", true}, {"reason", "goal reached"}}}}, Control{true, "goal reached"}},
      {Json{{"control", {{"terminate", "yes"}, {"reason", 5}}}}, Control{false, ""}},
      {Json{{"control", {{"reason", "r"}}}}, Control{false, "r"}},
      {Json{{"control", "stop"}}, std::nullopt},
      {Json{{"control", nullptr}}, std::nullopt},
      {Json{{"control", Json::array({true})}}, std::nullopt},
      {Json{{"output", "x"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json("text"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlFromOutput(c.output), c.want) << c.output.dump();
}

// Guards the pairing of to_json with ControlFromOutput: both must agree on the key names and on
// what a left-out field means.
TEST(ControlFromOutput, ReadsAControlStoredInAnOutput) {
  Json out = {{"output", "x"}};
  out["control"] = Control{true, "enough"};
  EXPECT_EQ(out["control"], (Json{{"terminate", true}, {"reason", "enough"}}));
  EXPECT_EQ(ControlFromOutput(out), (Control{true, "enough"}));
  // A default Control is written as an empty object and still reads back as present, which differs
  // from an output with no control at all.
  out["control"] = Control{};
  EXPECT_EQ(out["control"], Json::object());
  EXPECT_EQ(ControlFromOutput(out), Control{});
}

}  // namespace
}  // namespace agentrun
