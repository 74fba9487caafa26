/*
 * Checks looping flows against a fake World, which plays the agents and converters and records
 * what was called. A test adds agents with their input and output media, sets a turn limit in the
 * strategy, runs the flow, and compares the rows, the JSON summary or the log. Together the tests
 * cover how a loop ends, when converters run between turns, and what is refused before the first
 * turn.
 */
#include <gtest/gtest.h>

#include "convo/convo.h"
#include "qel/flow/flow.h"
#include "qel/flow/flow_testing.h"

namespace qel {
namespace {

using namespace flowtest;

// A strategy that loops up to the given turn limit; with 0 the flow gives one turn per member.
agentrun::FlowStrategy loops(int maxTurns) {
  agentrun::FlowStrategy s;
  s.Loops = true;
  s.MaxTurns = maxTurns;
  return s;
}

TEST(LoopingFlowTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(World&, const base::CancelFunc&)> setup;
    Lines rows;
    std::string summary;
    std::string err;
  };
  // With two members A has the odd turns and B the even ones, so B's second call is turn 4 and A's
  // second call is turn 3. A run or converter error comes back as err, while a member that reports
  // failure leaves err empty and shows up in the summary.
  const std::vector<Case> cases = {
      {"turn limit", [](World&, const base::CancelFunc&) {}, Lines{"1 A ok", "2 B ok", "3 A ok", "4 B ok", "5 A ok"},
       R"({"ok":true,"output":{"trail":["A","B","A","B","A"]},"turns_used":5,"completion_reason":"max_turns_reached"})",
       ""},
      {"B terminates on turn 4",
       [](World& w, const base::CancelFunc&) { w.agents["B"].behave = onCall("B", 2, terminates("B", "agreed")); },
       Lines{"1 A ok", "2 B ok", "3 A ok", "4 B ok"},
       R"({"ok":true,"output":{"trail":["A","B","A","B"]},"terminated":true,"terminated_by":"B",)"
       R"("terminate_reason":"agreed","turns_used":4,"completion_reason":"terminated"})",
       ""},
      {"A reports failure on turn 3",
       [](World& w, const base::CancelFunc&) { w.agents["A"].behave = onCall("A", 2, reportsFailure("no")); },
       Lines{"1 A ok", "2 B ok", "3 A failed"}, R"({"ok":false,"output":{"why":"no"},"failed_at":3})", ""},
      {"B's run fails on turn 2",
       [](World& w, const base::CancelFunc&) { w.agents["B"].behave = runError("exec failed"); },
       Lines{"1 A ok", "2 B failed"}, R"({"ok":false,"failed_at":2})", "qel: flow turn 2 (B): exec failed"},
      {"the bridge after A fails",
       [](World& w, const base::CancelFunc&) {
         // Audio output from A against B's text input forces a converter, whose failed row is
         // number 2 although the flow is still on turn 1.
         w.agents["A"].out = "audio";
         w.converterFailures["stt.audio_to_text"] = "no transcription model";
       },
       Lines{"1 A ok", "2 orvel-master:stt.audio_to_text failed"}, R"({"ok":false,"failed_at":2})",
       "qel: orvel master converter \"Speech-to-text (audio -> text)\" (stt.audio_to_text): no transcription model"},
      {"the context ends between turns",
       [](World& w, const base::CancelFunc& cancel) {
         // B cancels but still succeeds, so its row is ok; the loop stops before turn 3 and, with
         // no failed row, the summary has no failed_at.
         w.agents["B"].behave = [cancel](const RunOptions& o, int) {
           cancel();
           return base::Result<RunResult>(okResult(withTrail(o.Inputs.value_or(base::Json::object()), "B")));
         };
       },
       Lines{"1 A ok", "2 B ok"}, R"({"ok":false})", "context canceled"},
      {"the context has ended before the first turn", [](World&, const base::CancelFunc& cancel) { cancel(); }, Lines{},
       R"({"ok":false})", "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.add("A", "text", "text");
    w.add("B", "text", "text");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    c.setup(w, cancel);
    auto opts = w.options();
    opts.Strategy = loops(5);
    auto [res, err] = w.run({"A", "B"}, opts, ctx);
    EXPECT_EQ(rows(res), c.rows);
    EXPECT_EQ(summary(res), c.summary);
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

TEST(LoopingFlowTest, CallbackAndEventOrder) {
  World w;
  w.add("A", "text", "text");
  w.add("B");
  auto opts = w.options();
  opts.Strategy = loops(3);
  // Blanks and capitals in the strategy name are accepted.
  opts.Strategy.Strategy = " Sequential ";
  auto [res, err] = w.run({"A", "B"}, opts);
  ASSERT_FALSE(err) << err.message();
  // The callback gets the turn and the member count, so the third turn of two members reads 3/2.
  EXPECT_EQ(w.log, (Lines{"member 1/2 A", "run A", "event A#1 token A", "member 2/2 B", "run B", "event B#2 token B",
                          "member 3/2 A", "run A", "event A#3 token A"}));
}

TEST(LoopingFlowTest, LoopsWithoutTurnLimitGiveOneTurnPerMember) {
  World w;
  w.add("A");
  w.add("B");
  w.add("C");
  auto opts = w.options();
  opts.Strategy = loops(0);
  auto [res, err] = w.run({"A", "B", "C"}, opts);
  ASSERT_FALSE(err);
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 B ok", "3 C ok"}));
  EXPECT_EQ(res.TurnsUsed, 3);
  EXPECT_EQ(res.CompletionReason, "max_turns_reached");
}

TEST(LoopingFlowTest, BridgesRunAfterEveryTurnButNotAfterATerminatingMember) {
  World w;
  w.add("A", "text", "audio");
  w.add("B", "text", "text");
  auto opts = w.options();
  opts.Strategy = loops(3);
  auto [res, err] = w.run({"A", "B"}, opts);
  ASSERT_FALSE(err) << err.message();
  // Three turns make five rows: A's two turns each add a conversion, while B's text output goes to
  // A as it is.
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 orvel-master:stt.audio_to_text ok", "3 B ok", "4 A ok",
                              "5 orvel-master:stt.audio_to_text ok"}));
  // Entries 0 to 2 are A's callback, run and event; the bridge's progress event follows with order
  // 0, not a turn number.
  EXPECT_EQ(w.log[3],
            "event orvel-master:stt.audio_to_text#0 progress orvel-master: Speech-to-text (audio -> text) -1");
  // The turn limit hands back the last output already converted for the
  // member that would come next.
  EXPECT_EQ(*res.Output, trail({"A", "~stt.audio_to_text", "B", "A", "~stt.audio_to_text"}));

  World t;
  t.add("A", "text", "text");
  // B's audio would need converting for A, yet B ends the flow first, so no third row appears.
  t.add("B", "text", "audio", terminates("B", "stop"));
  auto [tres, terr] = t.run({"A", "B"}, opts);
  ASSERT_FALSE(terr);
  EXPECT_EQ(rows(tres), (Lines{"1 A ok", "2 B ok"}));
  EXPECT_EQ(*tres.Output, trail({"A", "B"}));
  EXPECT_EQ(tres.TerminatedBy, "B");
}

TEST(LoopingFlowTest, LastMemberMustHandBackToTheFirst) {
  World w;
  w.add("A", "text", "text");
  w.add("B", "text", "video");
  auto opts = w.options();
  opts.Strategy = loops(4);
  auto [res, err] = w.run({"A", "B"}, opts);
  ASSERT_TRUE(err);
  // The inner text numbers the pair being bridged (1 to 2); the outer text gives the members'
  // places in the flow (2 to 1).
  EXPECT_EQ(err.message(),
            "qel: a looping flow must be able to hand member 2 back to member 1: orvel master: cannot connect member 1 "
            "(video) to member 2 (text): no converter path: video -> text");
  EXPECT_TRUE(err.Is(converters::ErrNoConverterPath));
  EXPECT_EQ(base::Marshal(FlowResultJson(res)), R"({"members":null,"ok":false})");
  EXPECT_TRUE(w.log.empty());

  // Without Loops the same flow is a plain chain and runs.
  EXPECT_FALSE(w.run({"A", "B"}).Err);
}

TEST(LoopingFlowTest, FilesReachTurnOneOnlyAndHistoryEveryTurn) {
  World w;
  w.add("A");
  w.add("B");
  auto opts = w.options();
  opts.Strategy = loops(4);
  opts.Files = {{"doc", "/tmp/doc.txt"}};
  opts.History = std::make_shared<convo::History>();
  auto [res, err] = w.run({"A", "B"}, opts);
  ASSERT_FALSE(err);
  ASSERT_EQ(w.runs.size(), 4u);
  EXPECT_EQ(w.runs[0].files, opts.Files);
  // Turn 3 runs A again, and even then it gets no files.
  for (size_t i = 1; i < w.runs.size(); i++) EXPECT_TRUE(w.runs[i].files.empty()) << i;
  for (const auto& r : w.runs) EXPECT_TRUE(r.history);
}

}  // namespace
}  // namespace qel
