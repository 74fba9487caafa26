/*
 * Drives RunSequential with small lambda steps in place of real members and checks the outcome it
 * returns. The first test varies the strategy and compares the exact turn and member pairs; the
 * second goes through ways a run can stop early. Some steps add a "control" block to show that the
 * result comes back without it.
 */
#include "agentrun/flow_sequential.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace agentrun {
namespace {

FlowStrategy loops(int maxTurns) {
  FlowStrategy s;
  s.Loops = true;
  s.MaxTurns = maxTurns;
  return s;
}

// A step that records (turn, member) and adds them to a counter.
SequentialStep countingStep(std::vector<std::pair<int, int>>& seen) {
  // The step holds a reference to the vector, so the vector must outlive it.
  return [&seen](const base::Context&, int turn, int member, const base::Json& input) -> base::Result<TurnOutput> {
    seen.push_back({turn, member});
    // The null starting input becomes {}, so n counts up from 0 and ends equal to the number of
    // turns: five turns leave {"n":5}.
    base::Json out = {{"n", input.value("n", 0) + 1}, {"control", {{"reason", "r"}}}};
    return TurnOutput{out, false, ""};
  };
}

TEST(RunSequentialTest, TurnLimitsAndReasons) {
  struct Case {
    FlowStrategy strategy;
    int n;
    std::vector<std::pair<int, int>> turns;
    std::string reason;
  };
  // Loops stays false here, and MaxTurns 0 falls back to n = 2: two turns, then "completed" where
  // a looping strategy reports "max_turns_reached".
  FlowStrategy once;
  once.MaxTurns = 0;
  const std::vector<Case> cases = {
      {once, 2, {{1, 0}, {2, 1}}, "completed"},
      {loops(0), 3, {{1, 0}, {2, 1}, {3, 2}}, "max_turns_reached"},
      {loops(5), 2, {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 0}}, "max_turns_reached"},
      {loops(-4), 1, {{1, 0}}, "max_turns_reached"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> seen;
    auto out = RunSequential(base::Context::Background(), c.n, base::Json(), countingStep(seen), c.strategy);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(seen, c.turns);
    EXPECT_EQ(out.TurnsUsed, static_cast<int>(c.turns.size()));
    EXPECT_EQ(out.CompletionReason, c.reason);
    EXPECT_EQ(out.TerminatingMember, -1);
    // Each turn saw the previous output without its "control" key.
    EXPECT_EQ(out.Output, (base::Json{{"n", c.turns.size()}}));
  }
}

TEST(RunSequentialTest, EndsOnTerminateErrorAndContext) {
  std::vector<std::pair<int, int>> unused;
  auto none = RunSequential(base::Context::Background(), 0, base::Json::object(), countingStep(unused), loops(2));
  EXPECT_EQ(none.Err.message(), "flow has no members");
  EXPECT_EQ(none.TurnsUsed, 0);
  EXPECT_EQ(none.TerminatingMember, -1);
  // The null step becomes an empty std::function, which would throw if called; RunSequential
  // returns an error first.
  auto noStep = RunSequential(base::Context::Background(), 2, base::Json::object(), nullptr, loops(2));
  EXPECT_EQ(noStep.Err.message(), "no member runner supplied");

  SequentialStep terminateOn2 = [](const base::Context&, int turn, int, const base::Json&) -> base::Result<TurnOutput> {
    // The Terminate flag is what ends the run, not the "control" block, which says terminate on
    // turn 1 as well. Turn 2 belongs to member (2 - 1) % 3 = 1.
    return TurnOutput{base::Json{{"turn", turn}, {"control", {{"terminate", true}}}}, turn == 2, "done"};
  };
  auto term = RunSequential(base::Context::Background(), 3, base::Json::object(), terminateOn2, loops(9));
  EXPECT_FALSE(term.Err);
  EXPECT_EQ(term.TurnsUsed, 2);
  EXPECT_EQ(term.CompletionReason, "terminated");
  EXPECT_EQ(term.TerminatingMember, 1);
  EXPECT_EQ(term.TerminateReason, "done");
  EXPECT_EQ(term.Output, (base::Json{{"turn", 2}}));

  const base::Error stepErr = base::Error::New("step broke");
  SequentialStep failOn3 = [&](const base::Context&, int turn, int, const base::Json&) -> base::Result<TurnOutput> {
    if (turn == 3) return base::Fail(stepErr);
    return TurnOutput{base::Json{{"turn", turn}}, false, ""};
  };
  auto failed = RunSequential(base::Context::Background(), 2, base::Json::object(), failOn3, loops(9));
  EXPECT_TRUE(failed.Err.Is(stepErr));
  EXPECT_EQ(failed.TurnsUsed, 3);
  EXPECT_EQ(failed.Output, (base::Json{{"turn", 2}}));
  // The reason keeps its starting value after an error, so Err has to be looked at first.
  EXPECT_EQ(failed.CompletionReason, "completed");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SequentialStep cancelOn2 = [&](const base::Context&, int turn, int, const base::Json&) -> base::Result<TurnOutput> {
    // Cancelling inside turn 2 does not cut that turn short: its output is kept, and the check
    // before turn 3 returns the error.
    if (turn == 2) cancel();
    return TurnOutput{base::Json{{"turn", turn}}, false, ""};
  };
  auto cancelled = RunSequential(ctx, 2, base::Json::object(), cancelOn2, loops(9));
  EXPECT_TRUE(cancelled.Err.Is(base::ErrCanceled));
  EXPECT_EQ(cancelled.TurnsUsed, 2);
  EXPECT_EQ(cancelled.Output, (base::Json{{"turn", 2}}));
}

}  // namespace
}  // namespace agentrun
