/*
 * Tests the parsing of group references and the running of flows that contain groups. The parsing
 * tests call the functions directly; the flow tests fill a World with agents, run a list of
 * references and compare the rows, the JSON summary and the recorded calls. Agents add their name
 * to a trail in the output, which shows that each one received the output of the one before.
 */
#include "qel/flow/flow_groups.h"

#include <gtest/gtest.h>

#include "qel/flow/flow_internal.h"
#include "qel/flow/flow_testing.h"

namespace qel {
namespace {

using namespace flowtest;

// The prefix counts only in lower case and at the start of the trimmed text; everything else is an
// agent's reference, whatever it contains. A bare "flow:" is still a group here, with an empty
// reference, and is refused later by parseLocalMembers.
TEST(ParseMemberRefTest, Kinds) {
  struct Case {
    std::string in;
    FlowMemberRef want;
  };
  const std::vector<Case> cases = {
      {"  flow: a+b ", {"flow", "a+b"}},          {"flow:", {"flow", ""}},
      {"Flow:a+b", {"workflow", "Flow:a+b"}},     {" owner/name ", {"workflow", "owner/name"}},
      {"x flow:a+b", {"workflow", "x flow:a+b"}},
  };
  for (const auto& c : cases) {
    auto got = ParseMemberRef(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.IsFlow(), c.want.Kind == "flow");
  }
}

TEST(ParseLocalMembersTest, GroupsAndPlainMembers) {
  // Covers a padded agent name, a padded group, a capital prefix and a doubled plus sign, all in
  // one list.
  auto members = parseLocalMembers({" x ", "flow: a + b ", "Flow:a+b", "flow:c++d"});
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].Ref, "x");
  EXPECT_EQ((*members)[0].Agents, Lines{"x"});
  EXPECT_FALSE((*members)[0].IsGroup);
  // The group's text stays untrimmed while its agents are trimmed.
  EXPECT_EQ((*members)[1].Ref, "flow: a + b ");
  EXPECT_EQ((*members)[1].Agents, (Lines{"a", "b"}));
  EXPECT_TRUE((*members)[1].IsGroup);
  EXPECT_EQ((*members)[2].Agents, Lines{"Flow:a+b"});
  EXPECT_FALSE((*members)[2].IsGroup);
  EXPECT_EQ((*members)[3].Agents, (Lines{"c", "d"}));
  EXPECT_EQ(flattenMembers(*members), (Lines{"x", "a", "b", "Flow:a+b", "c", "d"}));
  // Two spaces stand before the mark: one ends the group's own text and one belongs to the
  // separator.
  EXPECT_EQ(groupAgentLabel((*members)[1].Ref, "b"), "flow: a + b  › b");
}

// The messages are compared whole because they tell the user how to write the flow instead,
// quoting the entry as it was typed.
TEST(ParseLocalMembersTest, Refusals) {
  struct Case {
    Lines refs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"x", "flow:a"},
       "qel: \"flow:a\" looks like a saved flow id, which this machine has no registry for. Spell the sub-flow out "
       "inline instead: flow:a+other-agent"},
      {{"flow: +  ", "x"}, "qel: \"flow: +  \" names no agents — a nested flow is written flow:agent1+agent2"},
      {{"flow:a+flow:b+c", "x"},
       "qel: \"flow:a+flow:b+c\" nests a flow inside a flow; the local form supports one level"},
      {{"x", "   "}, "qel: empty member in the flow"},
      {{"", "flow:a"}, "qel: empty member in the flow"},  // the first bad entry decides
  };
  for (const auto& c : cases) {
    auto got = parseLocalMembers(c.refs);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// The total stays at 3, the number of top-level members, while the order counts rows, so the last
// callback reads 4/3. The events carry the same orders as the rows, and the group's agents appear
// under their full label.
TEST(NestedFlowTest, RowsCallbacksAndEventsShareOneNumbering) {
  World w;
  w.add("x");
  w.add("a");
  w.add("b");
  w.add("y");
  auto [res, err] = w.run({"x", "flow:a+b", "y"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rows(res), (Lines{"1 x ok", "2 flow:a+b › a ok", "3 flow:a+b › b ok", "4 y ok"}));
  EXPECT_EQ(w.log, (Lines{"member 1/3 x", "run x", "event x#1 token x", "member 2/3 flow:a+b › a", "run a",
                          "event flow:a+b › a#2 token a", "member 3/3 flow:a+b › b", "run b",
                          "event flow:a+b › b#3 token b", "member 4/3 y", "run y", "event y#4 token y"}));
  EXPECT_EQ(summary(res), R"({"ok":true,"output":{"trail":["x","a","b","y"]}})");
  // The group's agents are resolved again when its turn comes.
  EXPECT_EQ(w.resolved, (Lines{"x", "a", "b", "y", "a", "b"}));
}

// One converter sits between x and the group and another between the group's two agents. Both add
// rows, so the callback orders jump from 1 to 3 and then to 5.
TEST(NestedFlowTest, ConvertersInsideAndAroundAGroup) {
  World w;
  w.add("x", "", "audio");
  w.add("a", "text", "image");
  w.add("b", "text", "text");
  w.add("y");
  auto [res, err] = w.run({"x", "flow: a + b", "y"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rows(res), (Lines{"1 x ok", "2 orvel-master:stt.audio_to_text ok", "3 flow: a + b › a ok",
                              "4 orvel-master:ocr.image_to_text ok", "5 flow: a + b › b ok", "6 y ok"}));
  EXPECT_EQ(w.steps(),
            (Lines{"member 1/3 x", "run x", "convert stt.audio_to_text", "member 3/3 flow: a + b › a", "run a",
                   "convert ocr.image_to_text", "member 5/3 flow: a + b › b", "run b", "member 6/3 y", "run y"}));
  // Converter events have order 0 in a nested flow. They are looked up in the full log because the
  // list of steps above leaves events out.
  EXPECT_NE(std::find(w.log.begin(), w.log.end(),
                      "event orvel-master:ocr.image_to_text#0 progress orvel-master: OCR (image -> text) -1"),
            w.log.end());
  EXPECT_NE(
      std::find(w.log.begin(), w.log.end(),
                "event orvel-master:stt.audio_to_text#0 progress orvel-master: Speech-to-text (audio -> text) -1"),
      w.log.end());
  // A name with a tilde is a converter's entry in the trail, so this shows that converted values,
  // not the originals, were handed on.
  EXPECT_EQ(*res.Output, trail({"x", "~stt.audio_to_text", "a", "~ocr.image_to_text", "b", "y"}));
}

// Each case changes one thing in the same flow of x, flow:a+b and y. Together they show the
// difference between an agent that reports failure, which sets an error only inside a group, and a
// run that fails, which sets one in both places.
TEST(NestedFlowTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    // Cancels the context before the flow starts.
    bool cancelled;
    Lines rows;
    std::string summary;
    std::string err;
    // The agents whose run was called, in order, including one that failed. Converters are not
    // listed.
    Lines runs;
  };
  // A stop inside the group still lets y run, while a stop by x ends the flow and fills the
  // terminated fields. An unbridgeable hand-over at the top level leaves no rows; the same fault
  // within the group shows up only after x has run, so failed_at is 1 although that row is ok.
  const std::vector<Case> cases = {
      {"a group agent terminates: the rest of the group is skipped",
       [](World& w) { w.agents["a"].behave = terminates("a", "enough"); }, false,
       Lines{"1 x ok", "2 flow:a+b › a ok", "3 y ok"}, R"({"ok":true,"output":{"trail":["x","a","y"]}})", "",
       Lines{"x", "a", "y"}},
      {"a plain member terminates", [](World& w) { w.agents["x"].behave = terminates("x", "enough"); }, false,
       Lines{"1 x ok"},
       R"({"ok":true,"output":{"trail":["x"]},"terminated":true,"terminated_by":"x","terminate_reason":"enough"})", "",
       Lines{"x"}},
      {"a group agent reports failure", [](World& w) { w.agents["a"].behave = reportsFailure("bad"); }, false,
       Lines{"1 x ok", "2 flow:a+b › a failed"}, R"({"ok":false,"failed_at":2})",
       "qel: nested flow \"flow:a+b\" member a failed: bad", Lines{"x", "a"}},
      {"a group agent's run fails", [](World& w) { w.agents["b"].behave = runError("boom"); }, false,
       Lines{"1 x ok", "2 flow:a+b › a ok", "3 flow:a+b › b failed"}, R"({"ok":false,"failed_at":3})",
       "qel: nested flow \"flow:a+b\" member b: boom", Lines{"x", "a", "b"}},
      {"a plain member reports failure", [](World& w) { w.agents["y"].behave = reportsFailure("bad"); }, false,
       Lines{"1 x ok", "2 flow:a+b › a ok", "3 flow:a+b › b ok", "4 y failed"},
       R"({"ok":false,"output":{"why":"bad"},"failed_at":4})", "", Lines{"x", "a", "b", "y"}},
      {"a plain member's run fails", [](World& w) { w.agents["y"].behave = runError("boom"); }, false,
       Lines{"1 x ok", "2 flow:a+b › a ok", "3 flow:a+b › b ok", "4 y failed"}, R"({"ok":false,"failed_at":4})",
       "qel: flow member 3 (y): boom", Lines{"x", "a", "b", "y"}},
      {"a top-level converter fails",
       [](World& w) {
         // Audio from x no longer fits the group's text input, which brings in the speech
         // converter that is set to fail.
         w.agents["x"].out = "audio";
         w.converterFailures["stt.audio_to_text"] = "no stt";
       },
       false, Lines{"1 x ok", "2 orvel-master:stt.audio_to_text failed"}, R"({"ok":false,"failed_at":2})",
       "qel: orvel master converter \"Speech-to-text (audio -> text)\" (stt.audio_to_text): no stt", Lines{"x"}},
      {"a converter inside the group fails",
       [](World& w) {
         // The image goes from a to b, so the failing converter lies inside the group and its
         // error is wrapped with the group's name.
         w.agents["a"].out = "image";
         w.converterFailures["ocr.image_to_text"] = "no vision";
       },
       false, Lines{"1 x ok", "2 flow:a+b › a ok", "3 orvel-master:ocr.image_to_text failed"},
       R"({"ok":false,"failed_at":3})",
       "qel: nested flow \"flow:a+b\": qel: orvel master converter \"OCR (image -> text)\" (ocr.image_to_text): no "
       "vision",
       Lines{"x", "a"}},
      {"a hand-over inside the group cannot be bridged", [](World& w) { w.agents["a"].out = "video"; }, false,
       Lines{"1 x ok"}, R"({"ok":false,"failed_at":1})",
       "qel: nested flow \"flow:a+b\": orvel master: cannot connect member 1 (video) to member 2 (text): no converter "
       "path: video -> text",
       Lines{"x"}},
      {"a top-level hand-over cannot be bridged", [](World& w) { w.agents["b"].out = "video"; }, false, Lines{},
       R"({"ok":false})",
       "qel: member 2 (flow:a+b) cannot hand its output to member 3 (y): orvel master: cannot connect member 1 "
       "(video) to member 2 (text): no converter path: video -> text",
       Lines{}},
      {"a cancelled context", [](World&) {}, true, Lines{"1 x failed"}, R"({"ok":false,"failed_at":1})",
       "qel: flow member 1 (x): qel: run agent: context canceled", Lines{"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Every agent starts as text to text, so no converter is needed until a case changes an
    // output.
    for (auto ref : {"x", "a", "b", "y"}) w.add(ref, "text", "text");
    c.setup(w);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The first member is still started; its run reports the cancellation, which is why x has a
    // failed row and appears among the runs.
    if (c.cancelled) cancel();
    auto [res, err] = w.run({"x", "flow:a+b", "y"}, w.options(), ctx);
    EXPECT_EQ(rows(res), c.rows);
    EXPECT_EQ(summary(res), c.summary);
    EXPECT_EQ(err ? err.message() : "", c.err);
    Lines ran;
    for (const auto& r : w.runs) ran.push_back(r.ref);
    EXPECT_EQ(ran, c.runs);
  }
}

// The capital prefix makes the second entry a single agent name, which does not resolve.
// Resolution comes before any run, so even x, which is installed, leaves nothing in the log.
TEST(NestedFlowTest, ResolutionOfTheGroupAndCapitalFlow) {
  World w;
  w.add("x");
  w.add("a");
  auto [res, err] = w.run({"x", "Flow:a+b"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "qel: no installed agent matches \"Flow:a+b\".");
  EXPECT_TRUE(w.log.empty());
}

// The presence of a group decides the path before the strategy is read, so each agent runs once in
// spite of the seven turns allowed.
TEST(NestedFlowTest, ALoopingStrategyIsNotConsulted) {
  World w;
  for (auto ref : {"x", "a", "b"}) w.add(ref);
  auto opts = w.options();
  opts.Strategy.Loops = true;
  opts.Strategy.MaxTurns = 7;
  auto [res, err] = w.run({"x", "flow:a+b"}, opts);
  ASSERT_FALSE(err);
  EXPECT_EQ(rows(res), (Lines{"1 x ok", "2 flow:a+b › a ok", "3 flow:a+b › b ok"}));
  EXPECT_EQ(summary(res), R"({"ok":true,"output":{"trail":["x","a","b"]}})");
}

// Files follow the first agent, whether it stands alone or opens a group. The last case has two
// groups: x opens the second one and must still get nothing, because the outer flow clears the
// files for later groups.
TEST(NestedFlowTest, AttachmentsGoToTheFlowsFirstAgentOnly) {
  struct Case {
    Lines refs;
    std::string withFiles;  // the one agent that receives them
  };
  for (const auto& c :
       std::vector<Case>{{{"flow:a+b", "y"}, "a"}, {{"x", "flow:a+b"}, "x"}, {{"flow:a+b", "flow:x+y"}, "a"}}) {
    World w;
    for (auto ref : {"x", "a", "b", "y"}) w.add(ref);
    auto opts = w.options();
    opts.Files = {{"doc", "/tmp/doc.txt"}};
    auto [res, err] = w.run(c.refs, opts);
    ASSERT_FALSE(err) << err.message();
    for (const auto& r : w.runs) {
      if (r.ref == c.withFiles) {
        EXPECT_EQ(r.files, opts.Files) << r.ref;
      } else {
        // The other agents must see an empty list, not merely a different one.
        EXPECT_TRUE(r.files.empty()) << r.ref;
      }
    }
  }
}

}  // namespace
}  // namespace qel
