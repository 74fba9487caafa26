/*
 * Drives the orchestrator's turn loop with a scripted model and compares the emitted events, the
 * stored history and the session snapshot with exact expectations. A test fills the model's
 * script, starts a turn with Send and, where a call pauses for approval, settles it with Resolve.
 * The Session carries a paused turn from one to the other, since most tests build a new
 * Orchestrator for each step. Every history handed to the scripted model is also checked for the
 * order of calls and answers, so a test can fail there without saying so in its own body. Later
 * tests put installed agents behind the same loop and check the text helpers, JSON records and
 * tool definitions directly.
 */
#include "orvelmaster/orchestrator/orchestrator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "orvelmaster/orchestrator/orchestrator_internal.h"
#include "qel/library/library.h"
#include "qel/qel.h"
#include "testsupport/context_testing.h"
#include "testsupport/store_testing.h"

namespace orvelmaster::orchestrator {
namespace {

using base::Json;
using qel::ChatMessage;
using qel::ToolCall;
using Lines = std::vector<std::string>;

using testsupport::bg;

// A history that an endpoint insisting on the chat-completions rules
// accepts: every call of an assistant message is answered by the tool
// messages right after it, and no tool message answers a call that is not
// waiting for one.
std::string historyProblem(const std::vector<ChatMessage>& h) {
  // The loop below starts at index 1, so message 0 gets no check beyond its role.
  if (h.empty() || h[0].Role != "system") return "the history does not start with the system prompt";
  std::set<std::string> open;
  for (size_t i = 1; i < h.size(); ++i) {
    const ChatMessage& m = h[i];
    if (m.Role == "tool") {
      // erase returns how many ids it removed, so zero covers both an id that was never issued and
      // one already answered. A second tool message for the same call is therefore reported too.
      if (!open.erase(m.ToolCallID)) return fmt::format("message {} answers no open call ({})", i, m.ToolCallID);
      continue;
    }
    // Any message other than a tool answer ends the run of answers, so even a system note between
    // a call and its answer is a problem.
    if (!open.empty()) return fmt::format("message {} follows unanswered calls", i);
    // An answered id has left the set, so a later message may use it again. The test with two
    // proposals under "call_0" depends on this.
    for (const auto& c : m.ToolCalls) open.insert(c.ID);
  }
  // Calls still open at the end are not reported, so a history that stops at a proposal waiting
  // for the user passes.
  return "";
}

// The default argument text is empty, which is not valid JSON. The tests use it for a call without
// arguments, and a listing made this way still runs.
ToolCall call(std::string id, std::string name, std::string args = "") {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

ChatMessage answer(std::string text, std::vector<ToolCall> calls = {}) {
  ChatMessage m;
  m.Role = "assistant";
  m.Content = std::move(text);
  m.ToolCalls = std::move(calls);
  return m;
}

// A model that answers from a script, in order, streaming each answer's
// text in two pieces, and then answers "done". It keeps what it was asked
// and checks every history it is given.
struct ScriptedModel {
  // Each entry is a Result, so a script can hold a failed model call as well as an answer.
  std::vector<base::Result<ChatMessage>> script;
  // Index of the first unused entry. Answers appended between two sends are served in order, and
  // replacing the whole model sets the index back to zero.
  size_t next = 0;
  struct Asked {
    std::vector<ChatMessage> history;
    std::vector<std::string> tools;
  };
  std::vector<Asked> asked;

  // The returned function holds a pointer to this object, so the model must stay alive and in
  // place as long as an Orchestrator uses it. Tests that need a fresh script assign a new value to
  // the same variable, which keeps the pointer valid.
  ChatFunc func() {
    return [this](const base::Context&, const std::vector<ChatMessage>& history, const std::vector<qel::ToolDef>& tools,
                  const qel::TokenFunc& onToken) -> base::Result<ChatMessage> {
      // The history is copied because the reference belongs to the caller, whose list goes on
      // growing after this call. Tests can then look at what the model saw in each round.
      Asked a{history, {}};
      for (const auto& t : tools) a.tools.push_back(t.Function.Name);
      asked.push_back(std::move(a));
      // This has to be an EXPECT: the fatal ASSERT form returns without a value and does not
      // compile in a function that returns one. The request is already stored, so the number in
      // the message counts from 1.
      EXPECT_EQ(historyProblem(history), "") << "model call " << asked.size();
      base::Result<ChatMessage> r = next < script.size() ? script[next++] : answer("done");
      // A failed answer or one without text streams nothing, which is why rounds made only of
      // calls show no token events.
      if (r && !r->Content.empty()) {
        std::string_view text = r->Content;
        // The halves are counted in bytes and cut on a character boundary: "You have echo." has 14
        // bytes and splits after 7 into "You hav" and "e echo.". A text of one byte gives a first
        // half of 0 and goes out as a single piece.
        size_t half = base::CutUTF8(text, text.size() / 2).size();
        if (half > 0) onToken(text.substr(0, half));
        onToken(text.substr(half));
      }
      return r;
    };
  }
};

// The events of a turn, one line each: kind, name, #id and = text.
class Recorder {
 public:
  // The function points back to this recorder, which must outlive every turn that emits into it.
  EmitFunc func() {
    return [this](const MasterEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  // Empty fields are left out of a line and the sequence number is never shown, so expectations
  // don't depend on how events are numbered.
  Lines lines() {
    std::lock_guard lock(mu_);
    Lines out;
    for (const auto& e : events_) {
      std::string l = e.Kind;
      if (!e.Name.empty()) l += " " + e.Name;
      if (!e.ID.empty()) l += " #" + e.ID;
      if (!e.Text.empty()) l += " = " + e.Text;
      out.push_back(l);
    }
    return out;
  }
  // Returns a copy made under the lock, so callers can loop over it without holding the mutex.
  std::vector<MasterEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  // Guards events_; the emit function, lines, events and clear all take it.
  std::mutex mu_;
  std::vector<MasterEvent> events_;
};

// Only ListAgents is set. RunAgent and RunChain stay empty, and the tests for tools that are not
// available rely on that. The list is captured by value, so the toolbox can be copied freely.
Toolbox listingOnly(std::vector<AgentSummary> agents = {{"ag1", "echo", "", "", ""}}) {
  Toolbox tb;
  tb.ListAgents = [agents](const base::Context&) -> base::Result<std::vector<AgentSummary>> { return agents; };
  return tb;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  // Built anew for every send and resolve from the fixture's current fields, so a test can change
  // the toolbox or the round limit between steps. Nothing but the session links a proposal to its
  // later decision.
  Orchestrator orch() {
    Orchestrator o;
    o.Chat = model.func();
    o.Toolbox = toolbox;
    o.MaxRounds = maxRounds;
    return o;
  }
  base::Status send(const std::string& text) { return orch().Send(bg, *session, text, rec.func()); }
  base::Status resolve(const std::string& id, bool approve) {
    return orch().Resolve(bg, *session, id, approve, rec.func());
  }
  std::vector<ChatMessage> history() { return session->Snapshot().Messages; }
  // The roles of the history after the system prompt.
  Lines roles() {
    Lines out;
    auto h = history();
    for (size_t i = 1; i < h.size(); ++i) out.push_back(h[i].Role);
    return out;
  }
  // The content of the tool message answering `id`.
  std::string toolAnswer(const std::string& id) {
    for (const auto& m : history())
      if (m.Role == "tool" && m.ToolCallID == id) return m.Content;
    return "<none>";
  }

  ScriptedModel model;
  Toolbox toolbox = listingOnly();
  // Zero selects the default limit, which RoundBudget shows to be eight rounds with tools.
  int maxRounds = 0;
  std::shared_ptr<Session> session = NewSession("");
  Recorder rec;
};

TEST_F(OrchestratorTest, AFreeListingRunsAtOnceAndTheTurnEndsWithTheAnswer) {
  model.script = {answer("", {call("c1", "list_agents", "{}")}), answer("You have echo.")};
  ASSERT_TRUE(send("what do I have?"));
  // One "thinking" event comes before each of the two model calls, and the listing runs between
  // them without any approval. "idle" closes the turn.
  EXPECT_EQ(rec.lines(), (Lines{"state = thinking", "tool_call list_agents #c1",
                                R"(tool_result list_agents #c1 = {"agents":[{"ref":"ag1","name":"echo"}]})",
                                "state = thinking", "token = You hav", "token = e echo.", "state = idle"}));
  EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool", "assistant"}));
  auto h = history();
  EXPECT_EQ(h[1].Content, "what do I have?");
  // Index 3 is the tool message, after the system prompt, the user's text and the assistant's
  // call. It carries the name of the tool as well as the call id.
  EXPECT_EQ(h[3].Name, "list_agents");
  EXPECT_EQ(h[4].Content, "You have echo.");
  auto snap = session->Snapshot();
  EXPECT_EQ(snap.State, "idle");
  EXPECT_FALSE(snap.Pending);
  // Both rounds offered the three tools.
  ASSERT_EQ(model.asked.size(), 2u);
  EXPECT_EQ(model.asked[0].tools, (Lines{"list_agents", "run_agent", "run_flow"}));
  // The second request holds the system prompt, the user message, the assistant's call and its
  // tool answer.
  EXPECT_EQ(model.asked[1].history.size(), 4u);
}

TEST_F(OrchestratorTest, AListingThenAProposalInOneMessage) {
  model.script = {
      answer("", {call("c1", "list_agents"), call("c2", "run_agent", R"({"ref":"ag1","inputs":{"b":1,"a":2}})")})};
  ASSERT_TRUE(send("echo hi"));
  // The listing placed before the proposal runs, then the turn stops at the proposal: no idle
  // event follows and the model is not asked again. The approval text is indented with sorted
  // keys, so "a" comes before "b" and "inputs" before "ref", although the model sent them the
  // other way round.
  EXPECT_EQ(rec.lines(), (Lines{"state = thinking", "tool_call list_agents #c1",
                                R"(tool_result list_agents #c1 = {"agents":[{"ref":"ag1","name":"echo"}]})",
                                "approval_required run_agent #c2 = {\n  \"inputs\": {\n    \"a\": 2,\n    \"b\": 1\n  "
                                "},\n  \"ref\": \"ag1\"\n}"}));
  auto snap = session->Snapshot();
  EXPECT_EQ(snap.State, "awaiting_approval");
  ASSERT_TRUE(snap.Pending);
  EXPECT_EQ(snap.Pending->CallID, "c2");
  EXPECT_EQ(snap.Pending->Name, "run_agent");
  // Only the displayed text is rearranged; the pending call keeps the arguments exactly as the
  // model wrote them.
  EXPECT_EQ(snap.Pending->call, call("c2", "run_agent", R"({"ref":"ag1","inputs":{"b":1,"a":2}})"));
}

TEST_F(OrchestratorTest, DecliningAnswersTheCallAndGoesOnWithoutAStateEvent) {
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":"ag1"})")}), answer("Fine.")};
  ASSERT_TRUE(send("run it"));
  rec.clear();
  ASSERT_TRUE(resolve("c1", false));
  // A declined call goes straight to its result, with no "state = executing". The event says just
  // "declined", while the model receives the JSON below with a note.
  EXPECT_EQ(rec.lines(), (Lines{"tool_result run_agent #c1 = declined", "state = thinking", "token = Fi", "token = ne.",
                                "state = idle"}));
  EXPECT_EQ(toolAnswer("c1"), R"({"declined":true,"note":"the user declined this action"})");
  // A second answer for the same call finds nothing.
  rec.clear();
  // The first decision cleared the pending call, so approving it afterwards is refused and emits
  // nothing.
  auto again = resolve("c1", true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNothingPending));
  EXPECT_EQ(again.error().message(), "orvel-master: nothing is waiting for approval");
  EXPECT_TRUE(rec.lines().empty());
}

TEST_F(OrchestratorTest, ResolveRefusesAnotherCallIdAndAnEmptyIdTakesWhateverIsPending) {
  int runs = 0;
  toolbox.RunAgent = [&](const base::Context&, const std::string& ref, const std::optional<Json>& inputs,
                         const qel::EventFunc&) -> base::Result<qel::RunResult> {
    ++runs;
    EXPECT_EQ(ref, " ag1 ");  // passed on untrimmed
    EXPECT_FALSE(inputs);     // "inputs" that is not an object counts as none
    return qel::RunResult{true, Json{{"text", "hi"}}, ""};
  };
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":" ag1 ","inputs":"x"})")})};
  ASSERT_TRUE(send("run it"));
  rec.clear();
  auto other = resolve("c9", true);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrNothingPending));
  EXPECT_TRUE(rec.lines().empty());
  // A decision for the wrong id leaves the proposal waiting, so the right one can still settle it
  // below.
  EXPECT_TRUE(session->Snapshot().Pending);

  ASSERT_TRUE(resolve("", true));
  EXPECT_EQ(runs, 1);
  // The script is used up after the proposal, so the text that follows is the model's fallback
  // answer "done", streamed as "do" and "ne".
  EXPECT_EQ(rec.lines(),
            (Lines{"state = executing", R"(tool_result run_agent #c1 = {"error":"","ok":true,"result":{"text":"hi"}})",
                   "state = thinking", "token = do", "token = ne", "state = idle"}));
}

TEST_F(OrchestratorTest, AStampedDecisionSettlesOnlyThePauseItNames) {
  int runs = 0;
  toolbox.RunAgent = [&](const base::Context&, const std::string&, const std::optional<Json>&,
                         const qel::EventFunc&) -> base::Result<qel::RunResult> {
    ++runs;
    return qel::RunResult{true, std::nullopt, ""};
  };
  // Two proposals in a row under one id, as from an endpoint that sends
  // no call ids.
  model.script = {answer("", {call("call_0", "run_agent", R"({"ref":"ag1"})")}),
                  answer("", {call("call_0", "run_agent", R"({"ref":"ag1"})")})};
  ASSERT_TRUE(send("run it"));
  const std::string first = session->Snapshot().Pending->Stamp;
  EXPECT_EQ(first.size(), 32u);
  // Approving the first proposal runs it and asks the model again, which proposes under the same
  // id. This one call therefore returns with the session paused once more.
  ASSERT_TRUE(orch().Resolve(bg, *session, "call_0", first, true, rec.func()));
  EXPECT_EQ(runs, 1);
  auto snap = session->Snapshot();
  ASSERT_TRUE(snap.Pending);
  const std::string second = snap.Pending->Stamp;
  // The id is the same for both pauses, so only the stamp tells them apart.
  EXPECT_NE(second, first);
  rec.clear();
  // Four decisions that must fail: the old stamp with the right id, the old stamp with no id, the
  // current stamp with one character added, and the current stamp with another id. A stamp has to
  // match in full, and an id that is given has to match as well.
  for (const auto& [id, stamp] : std::vector<std::pair<std::string, std::string>>{
           {"call_0", first}, {"", first}, {"call_0", second + "0"}, {"call_1", second}}) {
    auto st = orch().Resolve(bg, *session, id, stamp, true, rec.func());
    ASSERT_FALSE(st) << id << " " << stamp;
    EXPECT_TRUE(st.error().Is(ErrNothingPending));
  }
  EXPECT_TRUE(rec.lines().empty());
  EXPECT_EQ(runs, 1);
  // The refused decisions left the pending record unchanged, including its stamp.
  EXPECT_EQ(session->Snapshot().Pending, snap.Pending);
  // With the current stamp, an empty id is accepted, as it is in the form without a stamp.
  ASSERT_TRUE(orch().Resolve(bg, *session, "", second, true, rec.func()));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(session->Snapshot().Pending);
}

TEST_F(OrchestratorTest, RoundBudget) {
  struct Case {
    int max_rounds;
    size_t model_calls;
  };
  // The model is called once more than the limit, because a closing call without tools follows the
  // last round: 1 gives 2 and 2 gives 3. Zero and negative limits both fall back to eight rounds,
  // so 9 calls.
  for (const Case c : {Case{0, 9}, Case{-3, 9}, Case{1, 2}, Case{2, 3}}) {
    SCOPED_TRACE(c.max_rounds);
    ScriptedModel m;
    // Twenty listings are more than any case uses, so it is the budget that ends the loop and not
    // the end of the script.
    for (int i = 0; i < 20; ++i) m.script.push_back(answer("", {call(fmt::format("c{}", i), "list_agents")}));
    m.script[c.model_calls - 1] = answer("Here is what I found; nothing else was done.");
    Orchestrator o;
    o.Chat = m.func();
    o.Toolbox = listingOnly();
    o.MaxRounds = c.max_rounds;
    auto s = NewSession("");
    Recorder r;
    ASSERT_TRUE(o.Send(bg, *s, "list forever", r.func()));
    ASSERT_EQ(m.asked.size(), c.model_calls);
    // Comparing i + 1 with the size leaves out the last request, which is checked separately, and
    // avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < m.asked.size(); ++i) EXPECT_EQ(m.asked[i].tools.size(), 3u);
    // The last call offers no tools and follows the budget note.
    EXPECT_TRUE(m.asked.back().tools.empty());
    const auto& last = m.asked.back().history.back();
    EXPECT_EQ(last.Role, "system");
    EXPECT_EQ(last.Content,
              "You have used your tool budget for this request. Answer the user now with what you have, and say what "
              "remains undone.");
    auto snap = s->Snapshot();
    EXPECT_EQ(snap.State, "idle");
    EXPECT_EQ(snap.Messages.back().Content, "Here is what I found; nothing else was done.");
    auto lines = r.lines();
    // The closing call emits no "thinking" event of its own, hence one fewer than the number of
    // model calls.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "state = thinking"), static_cast<long>(c.model_calls - 1));
    EXPECT_EQ(lines.back(), "state = idle");
  }
}

TEST_F(OrchestratorTest, CallsInTheLastToolLessAnswerAreAnsweredAsNotRun) {
  maxRounds = 1;
  // The second answer comes from the closing call, which offered no tools, yet it still contains
  // calls. They have to be answered in the history all the same, or the next request would carry
  // open calls.
  model.script = {answer("", {call("c1", "list_agents")}),
                  answer("I would list again.", {call("c2", "list_agents"), call("c3", "run_agent", "{}")})};
  ASSERT_TRUE(send("go"));
  // The "system" entry is the budget note, which stays in the history between the listing's answer
  // and the closing answer.
  EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool", "system", "assistant", "tool", "tool"}));
  EXPECT_EQ(toolAnswer("c2"),
            R"({"not_run":true,"note":"this call was not run: the tool budget for this request was used up"})");
  // run_agent would normally wait for approval; here it is answered at once and nothing is left
  // pending.
  EXPECT_NE(toolAnswer("c3"), "<none>");
  EXPECT_FALSE(session->Snapshot().Pending);
  // The next message goes out with a history the endpoint accepts (the
  // model checks it).
  ASSERT_TRUE(send("thanks"));
  EXPECT_EQ(model.asked.size(), 3u);
}

TEST_F(OrchestratorTest, CallsBehindAProposalAreAnsweredOnceItIsSettled) {
  toolbox.RunAgent = [](const base::Context&, const std::string&, const std::optional<Json>&,
                        const qel::EventFunc&) -> base::Result<qel::RunResult> {
    return qel::RunResult{true, {}, ""};
  };
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    // Replacing the model also clears its script position and its record of requests, so the count
    // of two below holds for each pass.
    model = ScriptedModel{};
    session = NewSession("");
    model.script = {answer("", {call("c1", "run_agent", R"({"ref":"ag1"})"), call("c2", "list_agents"),
                                call("c3", "run_flow", R"({"refs":["a","b"]})")})};
    ASSERT_TRUE(send("do both"));
    ASSERT_TRUE(resolve("c1", approve));
    // Approving and declining leave the same sequence of roles. The three tool answers belong to
    // c1, c2 and c3, and the model is asked again only after all of them are in place.
    EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool", "tool", "tool", "assistant"}));
    // Even the free listing c2 is not run, because it comes after the proposal. A listing placed
    // before one does run, as in AListingThenAProposalInOneMessage.
    for (const char* id : {"c2", "c3"})
      EXPECT_EQ(
          toolAnswer(id),
          R"({"not_run":true,"note":"this call was not run: an earlier call of the same message was waiting for the user's approval; propose this one again if it is still needed"})");
    EXPECT_EQ(model.asked.size(), 2u);
  }
}

TEST_F(OrchestratorTest, ANewMessageWhileAProposalWaitsAnswersItAndNothingStaysPending) {
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":"ag1"})"), call("c2", "list_agents")})};
  ASSERT_TRUE(send("run it"));
  ASSERT_TRUE(send("actually, never mind"));
  // Both open calls get their answers before the new user message is added; the other order would
  // leave a user message following unanswered calls.
  EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool", "tool", "user", "assistant"}));
  EXPECT_EQ(
      toolAnswer("c1"),
      R"({"not_run":true,"note":"this call was not run: the user sent a new message instead of answering the approval"})");
  auto snap = session->Snapshot();
  EXPECT_EQ(snap.State, "idle");
  EXPECT_FALSE(snap.Pending);
  auto late = resolve("c1", true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrNothingPending));
}

TEST_F(OrchestratorTest, ResetWhileAProposalWaits) {
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":"ag1"})")})};
  ASSERT_TRUE(send("run it"));
  // Reset drops the assistant message together with its open call, so no tool answer is needed and
  // only the system prompt remains.
  session->Reset();
  auto snap = session->Snapshot();
  EXPECT_EQ(snap.State, "idle");
  EXPECT_FALSE(snap.Pending);
  ASSERT_EQ(snap.Messages.size(), 1u);
  EXPECT_EQ(snap.Messages[0].Role, "system");
  EXPECT_EQ(snap.Messages[0].Content, SystemPrompt());
  auto r = resolve("c1", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNothingPending));
}

TEST_F(OrchestratorTest, AFailedModelCallIsEmittedAndReturnedAndTheHistoryKeepsTheTurn) {
  model.script = {answer("", {call("c1", "list_agents")}),
                  base::Fail(base::Error::New("model endpoint error: overloaded"))};
  auto r = send("list");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model endpoint error: overloaded");
  auto lines = rec.lines();
  // A failed turn ends with the error event and no "state = idle" event, although the session
  // itself is back to idle.
  EXPECT_EQ(lines.back(), "error = model endpoint error: overloaded");
  EXPECT_EQ(lines[lines.size() - 2], "state = thinking");
  EXPECT_EQ(session->Snapshot().State, "idle");
  // The failed call adds no assistant message, but the listing and its answer from the round
  // before are kept.
  EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool"}));
  // The next message carries on from there.
  ASSERT_TRUE(send("again"));
  EXPECT_EQ(roles(), (Lines{"user", "assistant", "tool", "user", "assistant"}));
}

TEST_F(OrchestratorTest, ToolAnswers) {
  const std::string kBadJSON = "the arguments were not valid JSON: ";
  struct Case {
    std::string name;
    ToolCall c;
    // An empty function keeps the toolbox that has only the listing.
    std::function<void(Toolbox&)> setup;
    // An empty text means that only the start of the answer is compared, because the rest is the
    // JSON parser's own wording.
    std::string want;
  };
  auto none = [](Toolbox& tb) { tb = Toolbox{}; };
  // All three functions are present but fail, each with a message starting "qel:". An answer
  // without that prefix, such as "ref is required", shows that the arguments were rejected before
  // the function was reached.
  auto failing = [](Toolbox& tb) {
    tb.ListAgents = [](const base::Context&) -> base::Result<std::vector<AgentSummary>> {
      return base::Fail(base::Error::New("qel: read agents: denied"));
    };
    tb.RunAgent = [](const base::Context&, const std::string&, const std::optional<Json>&,
                     const qel::EventFunc&) -> base::Result<qel::RunResult> {
      return base::Fail(base::Error::New("qel: agent \"x\" is not installed"));
    };
    tb.RunChain = [](const base::Context&, const std::vector<std::string>&, const std::optional<Json>&,
                     const qel::EventFunc&) -> base::Result<qel::FlowResult> {
      return base::Fail(base::Error::New("qel: a flow needs at least two agents"));
    };
  };
  auto flows = [](Toolbox& tb) {
    tb.RunChain = [](const base::Context&, const std::vector<std::string>& refs, const std::optional<Json>& inputs,
                     const qel::EventFunc& onEvent) -> base::Result<qel::FlowResult> {
      // The references arrive in order and untrimmed, and the nested "flow:" step is passed on as
      // plain text. Blank strings and values that are not text are dropped, so the case with
      // ["a"," ",3,""] counts as a flow of one.
      EXPECT_EQ(refs, (Lines{" a", "flow:b+c"}));
      EXPECT_EQ(inputs, Json({{"text", "x"}}));
      qel::Event e;
      e.Kind = "token";
      e.Text = "tok";
      onEvent(e);
      qel::FlowResult r;
      r.OK = false;
      r.FailedAt = 2;
      return r;
    };
  };
  // The setups also pin the order of checks: run_agent with no arguments reports that running
  // isn't available when the function is missing, and asks for a ref only when the function
  // exists.
  const std::vector<Case> cases = {
      {"list with an array for arguments", call("i", "list_agents", "[1]"), nullptr,
       R"({"error":")" + kBadJSON + R"x(json: cannot read array into arguments (an object)"})x"},
      {"list with broken arguments", call("i", "list_agents", "{"), nullptr, ""},
      {"list with null arguments", call("i", "list_agents", " null "), nullptr,
       R"({"agents":[{"ref":"ag1","name":"echo"}]})"},
      {"list without the function", call("i", "list_agents"), none, R"({"error":"listing agents isn't available"})"},
      {"list failing", call("i", "list_agents"), failing, R"({"error":"qel: read agents: denied"})"},
      {"run without arguments", call("i", "run_agent", ""), nullptr, R"({"error":"running agents isn't available"})"},
      {"run without a ref", call("i", "run_agent", ""), failing, R"({"error":"ref is required"})"},
      {"run with a numeric ref", call("i", "run_agent", R"({"ref":5})"), failing, R"({"error":"ref is required"})"},
      {"run with a blank ref", call("i", "run_agent", R"({"ref":"  "})"), failing, R"({"error":"ref is required"})"},
      {"run failing", call("i", "run_agent", R"({"ref":"x"})"), failing,
       R"({"error":"qel: agent \"x\" is not installed"})"},
      {"flow without the function", call("i", "run_flow", R"({"refs":["a","b"]})"), nullptr,
       R"({"error":"running flows isn't available"})"},
      {"flow of one", call("i", "run_flow", R"({"refs":["a"]})"), failing,
       R"({"error":"a flow needs at least two agents"})"},
      {"flow of blanks and non-texts", call("i", "run_flow", R"({"refs":["a"," ",3,""]})"), failing,
       R"({"error":"a flow needs at least two agents"})"},
      {"flow with refs that are not a list", call("i", "run_flow", R"({"refs":"a,b"})"), failing,
       R"({"error":"a flow needs at least two agents"})"},
      {"flow failing", call("i", "run_flow", R"({"refs":["a","b"]})"), failing,
       R"({"error":"qel: a flow needs at least two agents"})"},
      {"flow ran", call("i", "run_flow", R"({"refs":[" a","flow:b+c"],"inputs":{"text":"x"}})"), flows,
       R"({"failed_at":2,"ok":false,"output":null})"},
      {"unknown tool", call("i", "delete_everything", "{}"), nullptr, R"({"error":"unknown tool delete_everything"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = ScriptedModel{};
    session = NewSession("");
    toolbox = listingOnly();
    if (c.setup) c.setup(toolbox);
    model.script = {answer("", {c.c})};
    ASSERT_TRUE(send("go"));
    // Tools that need approval pause the turn, so their answer is not in the history until the
    // call is approved.
    if (internal::needsApproval(c.c.Function.Name)) {
      ASSERT_TRUE(resolve("i", true));
    }
    std::string got = toolAnswer("i");
    if (c.want.empty()) {
      EXPECT_TRUE(base::HasPrefix(got, R"({"error":")" + kBadJSON)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(OrchestratorTest, ALongResultIsCutForTheModelAndShorterForTheEvent) {
  // {"agents":[{"ref":"…"}]} of exactly 10000 bytes.
  toolbox = listingOnly({{std::string(10000 - 23, 'r'), "", "", "", ""}});
  model.script = {answer("", {call("c1", "list_agents")})};
  ASSERT_TRUE(send("list"));
  std::string content = toolAnswer("c1");
  // The first 8192 bytes are kept and the note adds 34, of which the ellipsis character takes 3.
  EXPECT_EQ(content.size(), 8226u);
  EXPECT_TRUE(base::HasSuffix(content, "… (truncated, 10000 bytes total)"));
  EXPECT_EQ(content.substr(0, 19), R"({"agents":[{"ref":")");
  std::string event;
  for (const auto& e : rec.events())
    if (e.Kind == "tool_result") event = e.Text;
  // The event is cut from the text already shortened for the model, so its note gives 8226 bytes
  // as the total and not 10000.
  EXPECT_EQ(event, content.substr(0, 400) + "… (truncated, 8226 bytes total)");
}

TEST_F(OrchestratorTest, CutsEndOnACharacterBoundary) {
  // "é" is two bytes; with the 19-byte prefix, byte 400 of the result
  // falls inside one, and so does byte 8192.
  std::string ref;
  for (int i = 0; i < 5000; ++i) ref += "é";
  toolbox = listingOnly({{ref, "", "", "", ""}});
  model.script = {answer("", {call("c1", "list_agents")})};
  ASSERT_TRUE(send("list"));
  std::string content = toolAnswer("c1");
  EXPECT_TRUE(base::ValidUTF8(content));
  // 8192 minus the 19-byte prefix is 8173, an odd number, so the limit splits a two-byte character
  // and the cut moves back to 8191. For the event, 400 minus 19 is 381, also odd, which gives 399.
  EXPECT_EQ(content.find("… (truncated"), 8191u);
  for (const auto& e : rec.events()) {
    EXPECT_TRUE(base::ValidUTF8(e.Text)) << e.Kind;
    if (e.Kind == "tool_result") {
      EXPECT_EQ(e.Text.find("… (truncated"), 399u);
    }
  }
}

TEST_F(OrchestratorTest, TheHistoryKeepsTheSystemPromptAndTheLatestMessages) {
  // 100 exchanges make 201 messages: the oldest one goes.
  for (int i = 0; i < 100; ++i) model.script.push_back(answer(fmt::format("a{}", i)));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(send(fmt::format("u{}", i)));
  auto h = history();
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h[0].Role, "system");
  // The user message "u0" is gone while its answer stays, so the kept part may begin with an
  // assistant message.
  EXPECT_EQ(h[1].Content, "a0");
  EXPECT_EQ(h.back().Content, "a99");
}

TEST_F(OrchestratorTest, TheCutNeverStartsWithAnAnswerWhoseCallIsGone) {
  // system, u0, a0 (two calls), t, t, a0' and 98 exchanges: 202 messages.
  // Keeping the last 199 would start at the first tool answer.
  model.script = {answer("", {call("c1", "list_agents"), call("c2", "list_agents")}), answer("a0'")};
  ASSERT_TRUE(send("u0"));
  for (int i = 1; i <= 98; ++i) {
    model.script.push_back(answer(fmt::format("a{}", i)));
    ASSERT_TRUE(send(fmt::format("u{}", i)));
  }
  auto h = history();
  EXPECT_EQ(historyProblem(h), "");
  // Both tool answers go along with the call they belong to, which leaves the system prompt, a0'
  // and 98 pairs: 1 + 1 + 196.
  ASSERT_EQ(h.size(), 198u);
  EXPECT_EQ(h[1].Content, "a0'");
}

// Runs through the real library, runner and flows, with agents installed
// from the local test store and run by the base interpreter.
class InstalledAgentsTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    // The base class must be set up first, because the store and the user used below come from it.
    StoreTest::SetUp();
    const Json textIO = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    // This agent produces each kind of output that should turn into a log event: two tokens, a
    // progress stage and a printed line. It reads its text from previous_output, although the call
    // only passes {"text": ...}.
    store().AddAgent({{"agent_id", "ag1"},
                      {"owner", "bob"},
                      {"slug", "shout"},
                      {"version", "1.0.0"},
                      {"description", "Shouts"},
                      {"inputs_schema", textIO},
                      {"outputs_schema", textIO},
                      {"files",
                       {{"main.py",
                         "import qel_stream\n"
                         "def run(inputs):\n"
                         "    text = inputs['previous_output']['text'].upper()\n"
                         "    qel_stream.token(text[:1])\n"
                         "    qel_stream.token(text[1:])\n"
                         "    qel_stream.progress('shouting', 50)\n"
                         "    print('plain line')\n"
                         "    return {'text': text}\n"}}}});
    // Adds "!" to what it receives, so the result of a flow shows that it ran after the first
    // agent and on its output.
    store().AddAgent({{"agent_id", "ag2"},
                      {"owner", "bob"},
                      {"slug", "exclaim"},
                      {"version", "1.0.0"},
                      {"description", "Exclaims"},
                      {"inputs_schema", textIO},
                      {"outputs_schema", textIO},
                      {"files",
                       {{"main.py",
                         "def run(inputs):\n"
                         "    return {'text': inputs['previous_output']['text'] + '!'}\n"}}}});
    for (const char* ref : {"bob/shout", "bob/exclaim"}) {
      auto r = qel::Install(bg, alice(), ref);
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an agent
      // missing.
      ASSERT_TRUE(r) << r.error().message();
    }
    toolbox.RunAgent = [](const base::Context& ctx, const std::string& ref, const std::optional<Json>& inputs,
                          const qel::EventFunc& onEvent) {
      qel::RunOptions o;
      o.Inputs = inputs;
      o.OnEvent = onEvent;
      o.SkipDeps = true;
      return qel::Run(ctx, ref, o);
    };
    toolbox.RunChain = [](const base::Context& ctx, const std::vector<std::string>& refs,
                          const std::optional<Json>& inputs,
                          const qel::EventFunc& onEvent) -> base::Result<qel::FlowResult> {
      qel::RunOptions o;
      o.Inputs = inputs;
      o.OnEvent = onEvent;
      o.SkipDeps = true;
      auto out = qel::RunFlow(ctx, refs, o, nullptr);
      // RunFlow returns a result and an error side by side, while the toolbox function gives one
      // or the other, so an error takes the place of the result.
      if (out.Err) return base::Fail(out.Err);
      return out.Result;
    };
  }
  // The toolbox is copied into the returned object. A test that changes it there must use that
  // same object for both Send and Resolve.
  Orchestrator orch() {
    Orchestrator o;
    o.Chat = model.func();
    o.Toolbox = toolbox;
    return o;
  }
  std::string toolAnswer(const std::string& id) {
    for (const auto& m : session->Snapshot().Messages)
      if (m.Role == "tool" && m.ToolCallID == id) return m.Content;
    return "<none>";
  }

  ScriptedModel model;
  Toolbox toolbox;
  std::shared_ptr<Session> session = NewSession("");
  Recorder rec;
};

TEST_F(InstalledAgentsTest, AnApprovedRunStreamsTheAgentsOutputAsLogEvents) {
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"hi"}})")}),
                  answer("It says HI.")};
  auto o = orch();
  ASSERT_TRUE(o.Send(bg, *session, "shout hi", rec.func()));
  EXPECT_EQ(
      rec.lines().back(),
      "approval_required run_agent #c1 = {\n  \"inputs\": {\n    \"text\": \"hi\"\n  },\n  \"ref\": \"bob/shout\"\n}");
  rec.clear();
  ASSERT_TRUE(o.Resolve(bg, *session, "c1", true, rec.func()));
  // Log events carry the agent's reference as their name, not the tool's. Each token becomes an
  // event of its own, and the progress event shows its stage without the percentage.
  EXPECT_EQ(rec.lines(), (Lines{"state = executing", "log bob/shout = H", "log bob/shout = I",
                                "log bob/shout = shouting", "log bob/shout = plain line",
                                R"(tool_result run_agent #c1 = {"error":"","ok":true,"result":{"text":"HI"}})",
                                "state = thinking", "token = It sa", "token = ys HI.", "state = idle"}));
  EXPECT_EQ(toolAnswer("c1"), R"({"error":"","ok":true,"result":{"text":"HI"}})");
}

TEST_F(InstalledAgentsTest, AnApprovedFlowRunsTheChain) {
  model.script = {
      answer("", {call("c1", "run_flow", R"({"refs":["bob/shout","bob/exclaim"],"inputs":{"text":"hey"}})")})};
  auto o = orch();
  ASSERT_TRUE(o.Send(bg, *session, "shout and exclaim hey", rec.func()));
  rec.clear();
  ASSERT_TRUE(o.Resolve(bg, *session, "c1", true, rec.func()));
  auto lines = rec.lines();
  // Guards the two indexed checks below; the log lines after the first one are not compared.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "state = executing");
  // For a flow, the log name is the list of references joined with an arrow.
  EXPECT_EQ(lines[1], "log bob/shout→bob/exclaim = H");
  // "hey" becomes "HEY" in the first agent and "HEY!" in the second. failed_at is 0 when the whole
  // chain succeeds.
  EXPECT_EQ(toolAnswer("c1"), R"({"failed_at":0,"ok":true,"output":{"text":"HEY!"}})");
}

TEST_F(InstalledAgentsTest, ADeclinedRunRunsNothing) {
  model.script = {answer("", {call("c1", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"hi"}})")})};
  auto o = orch();
  // Replaces the function in this orchestrator only, so that a run started in spite of the refusal
  // fails the test.
  o.Toolbox.RunAgent = [](const base::Context&, const std::string&, const std::optional<Json>&,
                          const qel::EventFunc&) -> base::Result<qel::RunResult> {
    ADD_FAILURE() << "a declined run was started";
    return qel::RunResult{};
  };
  ASSERT_TRUE(o.Send(bg, *session, "shout hi", rec.func()));
  rec.clear();
  ASSERT_TRUE(o.Resolve(bg, *session, "c1", false, rec.func()));
  EXPECT_EQ(rec.lines().front(), "tool_result run_agent #c1 = declined");
}

TEST(OrchestratorText, PrettyArgs) {
  // Blank input is shown as an empty object, text that is not JSON is only trimmed, and valid JSON
  // is indented with sorted keys and with angle brackets escaped. Empty objects and lists stay on
  // one line.
  EXPECT_EQ(internal::prettyArgs(""), "{}");
  EXPECT_EQ(internal::prettyArgs("  \n"), "{}");
  EXPECT_EQ(internal::prettyArgs("  not json "), "not json");
  EXPECT_EQ(internal::prettyArgs(R"( {"b":[1,"<x>"],"a":{}} )"),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"\\u003cx\\u003e\"\n  ]\n}");
  EXPECT_EQ(internal::prettyArgs("[]"), "[]");
}

TEST_F(OrchestratorTest, DeeplyNestedArgumentsAreShownAsTheyCame) {
  // Indenting grows with the square of the depth: 6 KB of brackets take
  // some 18 MB indented, and a reply of a few MB of them far more than the
  // machine holds. Such arguments are shown as the model sent them;
  // shallow ones are still indented.
  const int depth = 3000;
  const std::string deep = R"({"ref":"ag1","inputs":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  const std::string shown = internal::prettyArgs("  " + deep + "\n");
  EXPECT_EQ(shown.size(), deep.size());
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both 6 KB strings on a failure.
  EXPECT_TRUE(shown == deep);
  // Far longer than the nested text above but only three levels deep. It must still come out
  // indented, which shows that depth and not length decides.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += (i ? ",{\"k\":[" : "{\"k\":[") + std::to_string(i) + "]}";
  wide += "]";
  EXPECT_EQ(internal::prettyArgs(wide), base::Marshal(*base::Parse(wide), 2));

  model.script = {answer("", {call("c1", "run_agent", deep)})};
  ASSERT_TRUE(send("run it"));
  auto snap = session->Snapshot();
  ASSERT_TRUE(snap.Pending);
  // The pending record and the approval event both hold the nested arguments byte for byte, so the
  // pause itself works for such a call too.
  EXPECT_TRUE(snap.Pending->ArgsRaw == deep);
  auto events = rec.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, "approval_required");
  EXPECT_TRUE(events.back().Text == deep);
}

TEST(OrchestratorText, Truncate) {
  // The limit is inclusive, and it covers only the kept text: the note is added on top of it. "aé"
  // has three bytes and a limit of 2 falls inside the "é", so just the "a" is kept.
  EXPECT_EQ(internal::truncate("abc", 3), "abc");
  EXPECT_EQ(internal::truncate("abcd", 3), "abc… (truncated, 4 bytes total)");
  EXPECT_EQ(internal::truncate("aé", 2), "a… (truncated, 3 bytes total)");
}

TEST(OrchestratorText, RunEventsBecomeLogEvents) {
  Recorder rec;
  auto onEvent = internal::runEventEmitter(rec.func(), "a→b");
  qel::Event token, stage, empty, big;
  token.Kind = "token";
  token.Text = "hel";
  stage.Kind = "progress";
  stage.Stage = "loading";
  stage.Pct = 40;
  // A progress event with neither text nor stage has nothing to show and is dropped, so four run
  // events give three log events.
  empty.Kind = "progress";
  empty.Pct = 10;
  big.Kind = "log";
  big.Text = std::string(5000, 'x');
  for (const auto& e : {token, stage, empty, big}) onEvent(e);
  auto events = rec.events();
  ASSERT_EQ(events.size(), 3u);
  // The fields are sequence number, kind, text, name and id. The kind is "log" whatever the run
  // event's kind was.
  EXPECT_EQ(events[0], (MasterEvent{0, "log", "hel", "a→b", ""}));
  EXPECT_EQ(events[1], (MasterEvent{0, "log", "loading", "a→b", ""}));
  // A single run event is cut at 4096 bytes, separately from the limits on tool results.
  EXPECT_EQ(events[2].Text, std::string(4096, 'x') + "… (truncated, 5000 bytes total)");
}

TEST(OrchestratorRecords, JSON) {
  // Empty texts, names and ids are left out, but the sequence number is written even when it is 0.
  EXPECT_EQ(base::Marshal(ToJson(MasterEvent{0, "state", "idle", "", ""})),
            R"({"seq":0,"kind":"state","text":"idle"})");
  EXPECT_EQ(base::Marshal(ToJson(MasterEvent{3, "tool_call", "", "run_agent", "c1"})),
            R"({"seq":3,"kind":"tool_call","name":"run_agent","id":"c1"})");
  EXPECT_EQ(base::Marshal(ToJson(AgentSummary{"ag1", "", "", "", ""})), R"({"ref":"ag1"})");
  // The reference is written even when empty. The two schemas are held as JSON text and inserted
  // as JSON values, not as quoted strings, and "{}" counts as present.
  EXPECT_EQ(base::Marshal(ToJson(AgentSummary{"", "n", "d", R"({"type":"object"})", "{}"})),
            R"({"ref":"","name":"n","description":"d","inputs":{"type":"object"},"outputs":{}})");
}

TEST(OrchestratorTools, Definitions) {
  std::string text;
  for (const auto& d : internal::toolDefs()) text += base::Marshal(qel::ToJson(d)) + "\n";
  // The comparison is exact, so any change to the order, wording or schema of the tools shows up
  // here. Angle brackets are escaped in the output while the dash is written as it is; in a raw
  // string the backslash of the escape is an ordinary character.
  EXPECT_EQ(
      text,
      R"({"type":"function","function":{"name":"list_agents","description":"List the agents installed on this machine, with the inputs each one accepts and the outputs it produces. Call this before proposing a run so you use real agent references.","parameters":{"properties":{},"type":"object"}}}
{"type":"function","function":{"name":"run_agent","description":"Run one installed agent. This has real effects and always requires the user's approval first. Any API keys the agent needs are filled in by the app — you neither supply nor see them.","parameters":{"properties":{"inputs":{"description":"the agent's declared inputs, excluding any credentials","type":"object"},"ref":{"description":"the agent reference from list_agents","type":"string"}},"required":["ref"],"type":"object"}}}
{"type":"function","function":{"name":"run_flow","description":"Run several installed agents in order, each one's output feeding the next. Requires the user's approval first. Credentials are filled in by the app.","parameters":{"properties":{"inputs":{"description":"inputs for the first agent, excluding any credentials","type":"object"},"refs":{"description":"agent references in order. A step may be a nested sub-flow written \"flow:\u003cref\u003e+\u003cref\u003e\", which runs its agents in order and passes on its final output as that step's result.","items":{"type":"string"},"type":"array"}},"required":["refs"],"type":"object"}}}
)");
}

}  // namespace
}  // namespace orvelmaster::orchestrator
