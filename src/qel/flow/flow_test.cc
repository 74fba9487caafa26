/*
 * Checks the JSON form of a flow result, the plain chain that runs its members once in order, and
 * the refusals that come before anything runs. Most tests set up a fake World of agents, run
 * references through it, and compare rows, summary, log and recorded runs. The last group swaps in
 * the real lookup, so that agent records and manifests written to disk decide which converters are
 * planned and whether the flow may start.
 */
#include "qel/flow/flow.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "convo/convo.h"
#include "qel/flow/flow_testing.h"
#include "qel/library/library_testing.h"
#include "qel/library/shared.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using namespace flowtest;

const base::Error errCause = base::Error::New("process died");

TEST(FlowResultJsonTest, NullVersusAbsent) {
  EXPECT_EQ(base::Marshal(FlowResultJson(FlowResult{})), R"({"members":null,"ok":false})");

  FlowResult r;
  r.OK = true;
  r.Output = base::Json::object();  // an empty output is left out
  // A row without a result is written as null, while the next row's empty object stays {}; an
  // empty error is omitted. At flow level the empty object is dropped instead.
  r.Members.push_back({1, "a/x", false, std::nullopt, "boom"});
  r.Members.push_back({2, "orvel-master:stt.audio_to_text", true, base::Json::object(), ""});
  EXPECT_EQ(base::Marshal(FlowResultJson(r)),
            R"({"members":[{"order":1,"ref":"a/x","ok":false,"result":null,"error":"boom"},)"
            R"({"order":2,"ref":"orvel-master:stt.audio_to_text","ok":true,"result":{}}],"ok":true})");

  FlowResult full;
  // Marshal writes angle brackets and ampersands as unicode escapes, in the reference as well as
  // inside the result.
  full.Members.push_back({1, "a/<x>", true, base::Json{{"t", "&"}}, ""});
  full.OK = true;
  // Keys in a base::Json come out sorted (a before z), unlike the top-level fields, which keep the
  // order they were written in.
  full.Output = base::Json{{"z", 1}, {"a", 2}};
  // OK together with FailedAt makes every optional flow field appear; the writer tests each field
  // by itself and does not check that they agree.
  full.FailedAt = 3;
  full.Terminated = true;
  full.TerminatedBy = "a/x";
  full.TerminateReason = "done";
  full.TurnsUsed = 4;
  full.CompletionReason = "terminated";
  EXPECT_EQ(base::Marshal(FlowResultJson(full)),
            R"({"members":[{"order":1,"ref":"a/\u003cx\u003e","ok":true,"result":{"t":"\u0026"}}],"ok":true,)"
            R"("output":{"a":2,"z":1},"failed_at":3,"terminated":true,"terminated_by":"a/x",)"
            R"("terminate_reason":"done","turns_used":4,"completion_reason":"terminated"})");
}

TEST(PlainChainTest, TwoTextAgentsInOrder) {
  World w;
  w.add("A");
  w.add("B", "text", "text");
  auto [res, err] = w.run({"A", "B"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 B ok"}));
  EXPECT_EQ(summary(res), R"({"ok":true,"output":{"trail":["A","B"]}})");
  EXPECT_EQ(w.log, (Lines{"member 1/2 A", "run A", "event A#1 token A", "member 2/2 B", "run B", "event B#2 token B"}));
  EXPECT_EQ(w.runs[1].inputs, trail({"A"}));
}

TEST(PlainChainTest, ConverterStepBetweenTextAndAudio) {
  World w;
  w.add("A", "text", "text");
  w.add("B", "audio", "text");
  auto opts = w.options();
  // Vars must reach the converter too; the log shows them as K=v on the convert line.
  opts.Vars = {{"K", "v"}};
  auto [res, err] = w.run({"A", "B"}, opts);
  ASSERT_FALSE(err) << err.message();
  // Converters are not members: they get no callback and do not count in the total, so B is 2/2
  // although its row is number 3. The converter's event comes before its conversion.
  EXPECT_EQ(w.log,
            (Lines{"member 1/2 A", "run A", "event A#1 token A",
                   "event orvel-master:tts.text_to_audio#1 progress orvel-master: Text-to-speech (text -> audio) -1",
                   "convert tts.text_to_audio K=v", "member 2/2 B", "run B", "event B#2 token B"}));
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 orvel-master:tts.text_to_audio ok", "3 B ok"}));
  EXPECT_EQ(res.Members[1].Result, trail({"A", "~tts.text_to_audio"}));
  EXPECT_EQ(summary(res), R"({"ok":true,"output":{"trail":["A","~tts.text_to_audio","B"]}})");
}

TEST(PlainChainTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    bool cancelled;
    Lines rows;
    std::string summary;
    std::string err;  // empty: no error
    Lines runs;       // agents that ran
    std::function<void(const World&)> extra = {};
  };
  // A gives text and B takes audio, so a converter row sits at number 2 whenever A's result is
  // handed on. Rows and members therefore count differently: when B's run fails, failed_at is 3
  // while the message says member 2.
  const std::vector<Case> cases = {
      {"success with a converter", [](World&) {}, false,
       Lines{"1 A ok", "2 orvel-master:tts.text_to_audio ok", "3 B ok", "4 C ok"},
       R"({"ok":true,"output":{"trail":["A","~tts.text_to_audio","B","C"]}})", "", Lines{"A", "B", "C"}},
      {"first member terminates", [](World& w) { w.agents["A"].behave = terminates("A", "enough"); }, false,
       Lines{"1 A ok"},
       R"({"ok":true,"output":{"trail":["A"]},"terminated":true,"terminated_by":"A","terminate_reason":"enough"})", "",
       Lines{"A"}},
      {"control without terminate is dropped and the flow goes on",
       [](World& w) {
         // This result carries no trail, so C starts a new one and the final output lists C alone
         // beside v.
         w.agents["B"].behave = [](const RunOptions&, int) {
           return base::Result<RunResult>(okResult(base::Json{{"v", 1}, {"control", {{"reason", "r"}}}}));
         };
       },
       false, Lines{"1 A ok", "2 orvel-master:tts.text_to_audio ok", "3 B ok", "4 C ok"},
       R"({"ok":true,"output":{"trail":["C"],"v":1}})", "", Lines{"A", "B", "C"},
       [](const World& w) {
         // Converters are not in runs, so index 2 is C; it must see v without the control block.
         EXPECT_EQ(w.runs[2].inputs, (base::Json{{"v", 1}}));
       }},
      {"first member reports failure", [](World& w) { w.agents["A"].behave = reportsFailure("bad input"); }, false,
       Lines{"1 A failed"}, R"({"ok":false,"output":{"why":"bad input"},"failed_at":1})", "", Lines{"A"}},
      {"member run error",
       [](World& w) {
         w.agents["B"].behave = [](const RunOptions&, int) -> base::Result<RunResult> {
           return base::Fail(base::Wrap(errCause, "qel: agent process exited 1"));
         };
       },
       false, Lines{"1 A ok", "2 orvel-master:tts.text_to_audio ok", "3 B failed"}, R"({"ok":false,"failed_at":3})",
       "qel: flow member 2 (B): qel: agent process exited 1: process died", Lines{"A", "B"}},
      {"converter failure", [](World& w) { w.converterFailures["tts.text_to_audio"] = "no speech model"; }, false,
       Lines{"1 A ok", "2 orvel-master:tts.text_to_audio failed"}, R"({"ok":false,"failed_at":2})",
       "qel: orvel master converter \"Text-to-speech (text -> audio)\" (tts.text_to_audio): no speech model",
       Lines{"A"}},
      {"cancelled context", [](World&) {}, true, Lines{"1 A failed"}, R"({"ok":false,"failed_at":1})",
       "qel: flow member 1 (A): qel: run agent: context canceled", Lines{"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.add("A", "text", "text");
    w.add("B", "audio", "text");
    w.add("C");
    c.setup(w);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the start, the plain chain still starts A and takes the error from that
    // run, hence a failed row; the looping flow stops without a row.
    if (c.cancelled) cancel();
    auto [res, err] = w.run({"A", "B", "C"}, w.options(), ctx);
    EXPECT_EQ(rows(res), c.rows);
    EXPECT_EQ(summary(res), c.summary);
    EXPECT_EQ(err ? err.message() : "", c.err);
    Lines ran;
    for (const auto& r : w.runs) ran.push_back(r.ref);
    EXPECT_EQ(ran, c.runs);
    // When the flow returns an error, the last row is the one that failed and must carry a text.
    if (!c.err.empty()) {
      EXPECT_FALSE(res.Members.back().Error.empty());
    }
    if (c.extra) c.extra(w);
  }
}

TEST(PlainChainTest, FailuresKeepTheirCause) {
  World w;
  w.add("A");
  w.agents["A"].behave = [](const RunOptions&, int) -> base::Result<RunResult> {
    return base::Fail(base::Wrap(errCause, "wrapped"));
  };
  w.add("B");
  auto [res, err] = w.run({"A", "B"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(errCause));
  // The row holds the run's own text; the position prefix, such as "qel: flow member 1 (A): ",
  // belongs to the returned error.
  EXPECT_EQ(res.Members[0].Error, "wrapped: process died");
  EXPECT_FALSE(res.Members[0].Result.has_value());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  World c;
  c.add("A");
  c.add("B");
  EXPECT_TRUE(c.run({"A", "B"}, c.options(), ctx).Err.Is(base::ErrCanceled));
}

TEST(PlainChainTest, FilesReachTheFirstMemberAndHistoryEveryMember) {
  World w;
  w.add("A");
  w.add("B");
  w.add("C");
  auto opts = w.options();
  opts.Files = {{"doc", "/tmp/doc.txt"}};
  opts.History = std::make_shared<convo::History>();
  opts.Inputs = base::Json{{"q", "hi"}};
  auto [res, err] = w.run({"A", "B", "C"}, opts);
  ASSERT_FALSE(err);
  ASSERT_EQ(w.runs.size(), 3u);
  EXPECT_EQ(w.runs[0].files, opts.Files);
  EXPECT_TRUE(w.runs[1].files.empty());
  EXPECT_TRUE(w.runs[2].files.empty());
  for (const auto& r : w.runs) EXPECT_TRUE(r.history);
  EXPECT_EQ(w.runs[0].inputs, (base::Json{{"q", "hi"}}));
}

TEST(PlainChainTest, ReferenceWithBlanksIsResolvedTrimmedAndShownAsWritten) {
  World w;
  w.add("A");
  w.add("B");
  auto [res, err] = w.run({"  A ", "B"});
  ASSERT_FALSE(err) << err.message();
  // The trimmed form is used for looking the agent up; the run, the row, the callback and the
  // events keep the blanks.
  EXPECT_EQ(w.resolved, (Lines{"A", "B"}));
  EXPECT_EQ(w.runs[0].ref, "  A ");
  EXPECT_EQ(rows(res), (Lines{"1   A  ok", "2 B ok"}));
  EXPECT_EQ(w.log[0], "member 1/2   A ");
  EXPECT_EQ(w.log[2], "event   A #1 token A");
}

TEST(RunFlowTest, RefusedBeforeAnythingRuns) {
  struct Case {
    std::string name;
    Lines refs;
    std::function<void(World&)> setup;
    std::string err;
    Lines resolved;
  };
  // The resolved lists pin the order of the checks: a bad entry or too few members stops before
  // any lookup, lookup stops at the first unknown agent (B is not tried after nope), and media are
  // compared once both agents are resolved. A group counts as one member, so flow:A+B alone is too
  // few.
  const std::vector<Case> cases = {
      {"no reference", {}, [](World&) {}, "qel: a flow needs at least two agents (for a single agent use Run)", {}},
      {"one reference", {"A"}, [](World&) {}, "qel: a flow needs at least two agents (for a single agent use Run)", {}},
      {"a group alone",
       {"flow:A+B"},
       [](World&) {},
       "qel: a flow needs at least two agents (for a single agent use Run)",
       {}},
      {"bad member", {"A", "  "}, [](World&) {}, "qel: empty member in the flow", {}},
      {"not installed", {"A", "nope", "B"}, [](World&) {}, "qel: no installed agent matches \"nope\".", {"A", "nope"}},
      {"shared and not acknowledged",
       {"A", "B"},
       [](World& w) { w.agents["B"].sharedUnacknowledged = true; },
       "qel: this agent was shared with you and orvel-store has not reviewed it; accept the notice before the first "
       "run (B)",
       {"A", "B"}},
      {"no converter path",
       {"A", "B"},
       [](World& w) { w.agents["A"].out = "video"; },
       "orvel master: cannot connect member 1 (video) to member 2 (text): no converter path: video -> text",
       {"A", "B"}},
      {"a looping flow whose forward hand-over cannot be bridged",
       {"A", "B"},
       [](World& w) { w.agents["B"].in = "video"; },
       "orvel master: cannot connect member 1 (text) to member 2 (video): no converter path: text -> video",
       {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.add("A");
    w.add("B");
    c.setup(w);
    auto opts = w.options();
    // Looping is on for each case, yet the last two errors lack the loop's "must be able to hand
    // member" prefix: the forward chain is planned first and reports first.
    opts.Strategy.Loops = true;
    auto [res, err] = w.run(c.refs, opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(base::Marshal(FlowResultJson(res)), R"({"members":null,"ok":false})");
    EXPECT_EQ(w.resolved, c.resolved);
    EXPECT_TRUE(w.log.empty());
  }

  // Two of the refusals again in a plain chain, checked by error identity instead of text.
  World w;
  w.add("A", "", "video");
  w.add("B");
  EXPECT_TRUE(w.run({"A", "B"}).Err.Is(converters::ErrNoConverterPath));
  World s;
  s.add("A");
  s.add("B");
  s.agents["A"].sharedUnacknowledged = true;
  EXPECT_TRUE(s.run({"A", "B"}).Err.Is(ErrSharedNotAcknowledged));
}

// The flow against a real library folder: records and staged manifests on
// disk, read by ResolveInstalled; runs and conversions stay fake.
class InstalledFlowTest : public ::testing::Test {
 protected:
  // Writes one agent into the library: its record, and a staged manifest when out is given. A
  // failed ASSERT leaves only this function, so the calling test goes on.
  void install(const std::string& id, const std::string& ref, const std::string& out, bool shared = false) {
    auto dir = AgentDir(id);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(base::MkdirAll(*dir, 0700));
    InstallManifest m;
    m.AgentID = id;
    m.Ref = ref;
    m.Version = "1.0.0";
    if (shared) m.Source = "shared";
    ASSERT_TRUE(writeManifest(*dir, m));
    // Without this file the agent has no media and reads as text.
    if (!out.empty()) {
      manifest::Manifest spec;
      spec.Outputs.Media.Modality = out;
      ASSERT_TRUE(base::WriteFile(base::JoinPath(*dir, "agent_manifest.json"), spec.Encode(), 0600));
    }
  }
  FlowOutcome run(World& w, const std::vector<std::string>& refs) {
    auto deps = w.deps();
    // The lookup is the one dependency replaced here; the others come from World.
    deps.resolve = [](std::string_view ref) { return ResolveInstalled(ref); };
    return runFlowWith(deps, base::Context::Background(), refs, w.options(), w.callback());
  }
  testsupport::TempHome home_;
};

TEST_F(InstalledFlowTest, StagedMediaPlanTheConverters) {
  install("a1", "bob/speaker", "audio");
  install("b1", "bob/reader", "");
  World w;
  w.add("bob/speaker");
  // Installed as bob/reader but asked for as reader, so World needs the name the flow will run.
  w.add("reader");
  auto [res, err] = run(w, {" bob/speaker ", "reader"});
  ASSERT_FALSE(err) << err.message();
  // The speaker puts out audio and the reader has no media on disk, so the converter is planned
  // from the staged file alone.
  EXPECT_EQ(rows(res), (Lines{"1  bob/speaker  ok", "2 orvel-master:stt.audio_to_text ok", "3 reader ok"}));

  auto [missing, merr] = run(w, {"bob/speaker", "bob/nobody"});
  ASSERT_TRUE(merr);
  EXPECT_TRUE(base::HasPrefix(merr.message(), "qel: no installed agent matches \"bob/nobody\"")) << merr.message();
}

TEST_F(InstalledFlowTest, AnUnacknowledgedShareBlocksTheWholeFlow) {
  install("a1", "bob/first", "");
  install("b1", "carol/shared", "", true);
  World w;
  w.add("bob/first");
  w.add("carol/shared");
  auto [res, err] = run(w, {"bob/first", "carol/shared"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrSharedNotAcknowledged));
  // The share is the second member, and still the first must not run: acknowledgement is checked
  // for the whole flow ahead of any run.
  EXPECT_TRUE(w.runs.empty());
}

}  // namespace
}  // namespace qel
