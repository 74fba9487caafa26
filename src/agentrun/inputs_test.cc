/*
 * Checks both the text and the meaning of the encoded input object. One case compares exact bytes;
 * others parse the text back and compare values, so that key order does not matter to them.
 */
#include "agentrun/inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agentrun {
namespace {

using base::Json;

// "files" is listed before "entry" here but comes out after it, since object keys are written in
// sorted order. The line breaks in the source text also show that newlines are escaped.
const Json kStep = {{"files", {{"main.py", "def run(i):\n    return {}\n"}}}, {"entry", "main.py"}};

Json decode(const base::Result<std::string>& r) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns Json.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  auto j = base::Parse(*r);
  EXPECT_TRUE(j.has_value());
  return *j;
}

TEST(EncodeInputs, NoInputsNoBindingsGivesNullAndEmptyObject) {
  auto r = EncodeInputs(nullptr, kStep, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\"previous_output\":null,\"step_config\":{\"entry\":\"main.py\",\"files\":{\"main.py\":"
            "\"def run(i):\\n    return {}\\n\"}},\"bindings\":{}}");

  std::map<std::string, std::string> none;
  Json j = decode(EncodeInputs(nullptr, kStep, &none));
  EXPECT_TRUE(j["bindings"].is_object());
  EXPECT_TRUE(j["bindings"].empty());
  Json null = nullptr;
  EXPECT_TRUE(decode(EncodeInputs(&null, kStep, nullptr))["previous_output"].is_null());
}

TEST(EncodeInputs, CarriesInputsAndBindingsAsCompactValidJson) {
  Json inputs = {{"q", "ça <b>"}, {"n", 3}};
  // The second value is split into two literals because a hex escape takes in every hex digit that
  // follows, and b is one: joined, the escape would read as ffb, too large for a char.
  std::map<std::string, std::string> binds = {{"API_KEY", "k"},
                                              {"photo.png", std::string("a\xff"
                                                                        "b")}};
  auto r = EncodeInputs(&inputs, kStep, &binds);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find('\n'), std::string::npos);
  EXPECT_NE(r->find("\\u003cb\\u003e"), std::string::npos);  // HTML-safe escapes
  Json j = decode(r);
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["previous_output"], inputs);
  EXPECT_EQ(j["step_config"], kStep);
  EXPECT_EQ(j["bindings"]["API_KEY"], "k");
  EXPECT_EQ(j["bindings"]["photo.png"],
            "a\xEF\xBF\xBD"
            "b");  // invalid byte becomes U+FFFD
}

TEST(EncodeInputs, Conversation) {
  Json history = {{"turns", Json::array({{{"role", "user"}, {"text", "hi"}}})}};

  // No inputs: previous_output holds only the conversation.
  Json j = decode(EncodeInputs(nullptr, kStep, nullptr, &history));
  EXPECT_EQ(j["previous_output"], (Json{{"conversation", history}}));

  // Inputs without the key get a copy with it; the caller's object is untouched.
  Json inputs = {{"q", "x"}};
  j = decode(EncodeInputs(&inputs, kStep, nullptr, &history));
  EXPECT_EQ(j["previous_output"], (Json{{"q", "x"}, {"conversation", history}}));
  EXPECT_FALSE(inputs.contains("conversation"));

  // Inputs that already hold "conversation" keep their value.
  Json own = {{"conversation", "mine"}, {"q", "x"}};
  // The whole object is compared, so this also shows that nothing was added beside the caller's
  // own value.
  j = decode(EncodeInputs(&own, kStep, nullptr, &history));
  EXPECT_EQ(j["previous_output"], own);
}

TEST(EncodeInputs, RefusesNumbersJsonCannotHold) {
  // The infinity in the second case sits in an array inside an object, so the search has to go
  // down two levels. The third is in the step configuration, and its sign shows in the message.
  struct Case {
    Json inputs;
    Json step;
    std::string want;
  } cases[] = {
      {Json{{"x", std::nan("")}}, kStep, "json: unsupported value: NaN"},
      {Json{{"x", Json::array({1, std::numeric_limits<double>::infinity()})}}, kStep, "json: unsupported value: +Inf"},
      {Json::object(), Json{{"files", {{"a", -std::numeric_limits<double>::infinity()}}}},
       "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto r = EncodeInputs(&c.inputs, c.step, nullptr);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace agentrun
