/*
 * Checks the strategy's clean-up, turn limit and JSON form, and the removal of a member's
 * "control" key. Many cases use blank, negative, null or wrongly typed values, since a strategy is
 * carried in a run request.
 */
#include "agentrun/flow_strategy.h"

#include <gtest/gtest.h>

namespace agentrun {
namespace {

TEST(FlowStrategyTest, NormalizeTrimsAndNamesTheStrategy) {
  FlowStrategy s;
  s.Strategy = "  Round-Robin\t";
  s.Loops = true;
  s.MaxTurns = -3;
  s.SelectorWorkflowID = " wf-1 ";
  s.SelectorPrompt = "\n pick one \n";
  // An edge whose ends are blank is trimmed to empty ends but kept, so the number of edges does
  // not change.
  s.GraphEdges = {{" a ", "b "}, {"", "  "}};
  auto n = s.Normalize();
  EXPECT_EQ(n.Strategy, "round-robin");
  EXPECT_TRUE(n.Loops);
  EXPECT_EQ(n.MaxTurns, -3);  // no bounds are applied
  EXPECT_EQ(n.SelectorWorkflowID, "wf-1");
  EXPECT_EQ(n.SelectorPrompt, "pick one");
  EXPECT_EQ(n.GraphEdges, (std::vector<GraphEdge>{{"a", "b"}, {"", ""}}));
  EXPECT_EQ(s.Strategy, "  Round-Robin\t");  // the original is left alone

  EXPECT_EQ(FlowStrategy{}.Normalize().Strategy, "sequential");
  FlowStrategy blank;
  blank.Strategy = " \t ";
  EXPECT_EQ(blank.Normalize().Strategy, "sequential");
}

TEST(FlowStrategyTest, EffectiveMaxTurns) {
  struct Case {
    int maxTurns, n, want;
  };
  // 0 and -1 fall back to n, while 7 with two members stays 7: the limit may be above n.
  for (auto c : std::vector<Case>{{0, 3, 3}, {-1, 2, 2}, {1, 5, 1}, {7, 2, 7}}) {
    FlowStrategy s;
    s.MaxTurns = c.maxTurns;
    EXPECT_EQ(s.EffectiveMaxTurns(c.n), c.want) << c.maxTurns << " " << c.n;
  }
}

TEST(FlowStrategyTest, JsonLeavesEmptyFieldsOutAndReadsBack) {
  EXPECT_EQ(base::Marshal(FlowStrategy{}.ToJson()), "{}");
  FlowStrategy s;
  s.Strategy = "sequential";
  s.Loops = true;
  s.MaxTurns = 6;
  // The empty To shows that empty fields are left out inside the edges as well, and that reading
  // back restores the empty string.
  s.GraphEdges = {{"a", ""}};
  std::string text = base::Marshal(s.ToJson());
  EXPECT_EQ(text, R"({"strategy":"sequential","loops":true,"max_turns":6,"graph_edges":[{"from":"a"}]})");
  auto back = FlowStrategy::FromJson(base::Json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // Null leaves each default in place and the unknown key is skipped, so the result equals a fresh
  // FlowStrategy.
  auto nulls = FlowStrategy::FromJson(base::Json::parse(R"({"strategy":null,"graph_edges":null,"other":1})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, FlowStrategy{});

  // Each of these is valid JSON, so the refusal comes from FromJson and not from the parser; 1.5
  // is not rounded to fit max_turns.
  for (const char* bad : {R"({"loops":"yes"})", R"({"max_turns":1.5})", R"({"graph_edges":{}})",
                          R"({"graph_edges":[{"from":1}]})", R"([1])"}) {
    EXPECT_FALSE(FlowStrategy::FromJson(base::Json::parse(bad))) << bad;
  }
}

TEST(FlowStrategyTest, StripControlRemovesOnlyTheControlKey) {
  auto out = base::Json::parse(R"({"text":"hi","control":{"terminate":true}})");
  EXPECT_EQ(StripControl(out), base::Json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(StripControl(base::Json::parse(R"({"text":"hi","control":"x"})")), base::Json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(StripControl(base::Json::parse(R"({"text":"hi"})")), base::Json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(StripControl(base::Json::parse("[1]")), base::Json::parse("[1]"));
}

}  // namespace
}  // namespace agentrun
