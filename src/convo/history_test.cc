/*
 * Tests the history window and its JSON form. The window tests build messages of chosen sizes with
 * messages(), run BuildHistory and map the result back to positions with keptIndexes(), so a case
 * can state simply which messages survive. The JSON tests check which keys appear, how times are
 * written and the exact ordered text. Times all derive from at(), which keeps the expected strings
 * fixed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "convo/convo.h"

namespace convo {
namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05Z plus `ms` milliseconds.
base::SysTime at(long long ms = 0) { return base::SysTime(seconds(1767323045)) + milliseconds(ms); }

// n messages whose contents have the given sizes, oldest first; each
// content starts with its index so windows can be told apart.
std::vector<Message> messages(const std::vector<size_t>& sizes) {
  std::vector<Message> out;
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string content = std::to_string(i) + ":";
    // The padding step never cuts the index; the next line then trims to the exact size. Size 10
    // gives "0:" and eight x, size 1 only "0", and size 0 an empty string.
    content.resize(std::max(sizes[i], content.size()), 'x');
    content.resize(sizes[i]);
    // Times lie one second apart, so messages with equal contents still differ.
    out.push_back({fmt::format("m{}", i), "c1", "local", i % 2 ? "assistant" : "user", content, "",
                   at(static_cast<long long>(i) * 1000)});
  }
  return out;
}

// The indexes of the given messages that the window kept, oldest first.
std::vector<size_t> keptIndexes(const History& h, const std::vector<Message>& given) {
  std::vector<size_t> out;
  for (const auto& m : h.Messages) {
    for (size_t i = 0; i < given.size(); i++) {
      // Content alone would not do: in the case of three empty messages each would match all
      // three, and the time settles which one is meant.
      if (given[i].Content == m.Content && given[i].CreatedAt == m.CreatedAt) out.push_back(i);
    }
  }
  return out;
}

std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; i++) out.push_back(i);
  return out;
}

TEST(ConvoBuildHistory, Window) {
  struct Case {
    const char* label;
    std::vector<size_t> sizes;
    int maxMessages, maxBytes;
    std::vector<size_t> kept;
    int dropped;
  };
  // Limits of 0 or below select the defaults, 40 messages and 49152 bytes. At the limit, 9152 +
  // 20000 + 20000 is exactly 49152 and all stay; with 20001 the sum is 49153 and the oldest goes.
  // With sizes 5, 100, 10 and 50 bytes allowed, the walk stops at the 100, so the 5 is not reached
  // although it would fit. With both limits, the newest four are candidates, 40 + 40 fits in 85
  // and a third 40 does not, so three are dropped.
  const std::vector<Case> cases = {
      {"fifty of 10 bytes, defaults", std::vector<size_t>(50, 10), 0, 0, range(10, 50), 10},
      {"forty exactly", std::vector<size_t>(40, 10), 0, 0, range(0, 40), 0},
      {"three of 30000, defaults", {30000, 30000, 30000}, 0, 0, {2}, 2},
      {"one of 60000", {60000}, 0, 0, {0}, 0},
      {"newest oversized drops all older", {1, 1, 60000}, 0, 0, {2}, 2},
      {"bytes exactly at the limit", {20000, 20000, 9152}, 0, 0, {0, 1, 2}, 0},
      {"one byte over the limit", {20001, 20000, 9152}, 0, 0, {1, 2}, 1},
      {"a smaller older one does not refill the window", {5, 100, 10}, 10, 50, {2}, 2},
      {"message limit", {1, 2, 3, 4, 5}, 2, 1000, {3, 4}, 3},
      {"message and byte limits together", {1, 1, 40, 40, 40}, 4, 85, {3, 4}, 3},
      {"negative limits take the defaults", std::vector<size_t>(41, 1000), -1, -7, range(1, 41), 1},
      {"limit of one message", {3, 3}, 1, 1000, {1}, 1},
      {"empty contents count nothing", {0, 0, 0}, 0, 1, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    auto given = messages(c.sizes);
    History h = BuildHistory("c1", given, c.maxMessages, c.maxBytes);
    EXPECT_EQ(h.ConversationID, "c1") << c.label;
    EXPECT_EQ(keptIndexes(h, given), c.kept) << c.label;
    EXPECT_EQ(h.Dropped, c.dropped) << c.label;
    // The flag has to agree with the count in every case.
    EXPECT_EQ(h.Truncated, c.dropped > 0) << c.label;
  }
}

// "Tool" is no role that NormalizeRole would leave alone, so finding it unchanged shows that the
// window copies roles as they are.
TEST(ConvoBuildHistory, KeepsRolesAsStoredAndOrderOldestFirst) {
  std::vector<Message> given = {
      {"m1", "c", "local", "Tool", "first", "run1", at(0)},
      {"m2", "c", "local", "assistant", "second", "", at(1000)},
  };
  History h = BuildHistory("c", given, 40, 49152);
  ASSERT_EQ(h.Messages.size(), 2u);
  EXPECT_EQ(h.Messages[0], (HistoryMessage{"Tool", "first", at(0)}));
  EXPECT_EQ(h.Messages[1], (HistoryMessage{"assistant", "second", at(1000)}));
}

// Without messages the conversation id and an empty array are still written, while the two
// optional keys are left out.
TEST(ConvoBuildHistory, EmptyList) {
  History h = BuildHistory("conv_1", {}, 0, 0);
  EXPECT_EQ(h, (History{"conv_1", {}, false, 0}));
  EXPECT_EQ(EncodeHistory(h), R"({"conversation_id":"conv_1","messages":[]})");
  base::Json j = HistoryJson(h);
  EXPECT_TRUE(j.at("messages").is_array());
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_FALSE(j.contains("dropped"));
}

TEST(ConvoHistoryJson, KeysAndTimes) {
  std::vector<Message> given = {
      {"m1", "c", "local", "user", "hello <there>", "", at(0)},
      {"m2", "c", "local", "assistant", std::string(60000, 'y'), "", at(1999)},  // fraction is dropped
  };
  // The newest message alone exceeds the default byte limit but is kept; the older one no longer
  // fits, which gives the one dropped message and makes both optional keys appear.
  History h = BuildHistory("c", given, 0, 0);
  ASSERT_EQ(h.Dropped, 1);

  base::Json j = HistoryJson(h);
  EXPECT_EQ(j.at("conversation_id"), "c");
  EXPECT_EQ(j.at("truncated"), true);
  EXPECT_EQ(j.at("dropped"), 1);
  ASSERT_EQ(j.at("messages").size(), 1u);
  const auto& m = j.at("messages")[0];
  // The message, conversation, tenant and run ids of the stored record are not handed to the
  // agent.
  EXPECT_EQ(m.size(), 3u) << "exactly role, content and created_at";
  EXPECT_EQ(m.at("role"), "assistant");
  EXPECT_EQ(m.at("content").get<std::string>().size(), 60000u);
  // 1999 ms after 03:04:05 is 03:04:06.999; the fraction is cut off, not rounded up to :07.
  EXPECT_EQ(m.at("created_at"), "2026-01-02T03:04:06Z");

  // Assignable into an agent's input object as it is.
  base::Json inputs = {{"query", "q"}};
  // The assignment works through the to_json overload for History and must give the same object as
  // HistoryJson.
  inputs["conversation"] = h;
  EXPECT_EQ(inputs.at("conversation"), j);

  // The ordered text keeps the keys in their written order.
  History one = BuildHistory("c", {given[0]}, 0, 0);
  EXPECT_EQ(EncodeHistory(one),
            R"({"conversation_id":"c","messages":[{"role":"user","content":"hello \u003cthere\u003e",)"
            R"("created_at":"2026-01-02T03:04:05Z"}]})");

  // Filled in by hand, since only the writing is tested here: truncated and dropped must follow
  // the messages, in that order.
  History cut{"c", {{"user", "x", at(0)}}, true, 3};
  EXPECT_EQ(EncodeHistory(cut),
            R"({"conversation_id":"c","messages":[{"role":"user","content":"x","created_at":"2026-01-02T03:04:05Z"}],)"
            R"("truncated":true,"dropped":3})");
}

}  // namespace
}  // namespace convo
