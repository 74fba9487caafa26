// The rounds of a turn: model call, tool calls, approvals.
#include <utility>

#include "base/crypto.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "orvelmaster/orchestrator/orchestrator_internal.h"

namespace orvelmaster::orchestrator {

using namespace internal;

namespace {

MasterEvent event(std::string kind, std::string text = "", std::string name = "", std::string id = "") {
  MasterEvent e;
  e.Kind = std::move(kind);
  e.Text = std::move(text);
  e.Name = std::move(name);
  e.ID = std::move(id);
  return e;
}

// The answers for calls that were not run, in their order.
void answerNotRun(std::vector<qel::ChatMessage>& out, const std::vector<qel::ToolCall>& calls, std::string_view why) {
  for (const auto& c : calls) out.push_back(toolResult(c, notRunResult(why)));
}

// Returns a reference, so the fallback is static and outlives the call, and a caller's own
// function must live until the turn ends.
const EmitFunc& orNothing(const EmitFunc& emit) {
  static const EmitFunc nothing = [](const MasterEvent&) {};
  return emit ? emit : nothing;
}

}  // namespace

base::Status Orchestrator::Send(const base::Context& ctx, Session& s, const std::string& text,
                                const EmitFunc& emit_in) const {
  const EmitFunc& emit = orNothing(emit_in);
  {
    // The lock covers only the change to the session and is released before loop, which locks the
    // same non-recursive mutex again.
    std::lock_guard lock(s.mu_);
    std::vector<qel::ChatMessage> msgs;
    if (s.Pending) {
      // The user moved on: the waiting call and those behind it are
      // answered, so the new message follows a complete exchange.
      answerNotRun(msgs, {s.Pending->call}, kNotRunUserMovedOn);
      answerNotRun(msgs, s.held_, kNotRunUserMovedOn);
      s.Pending.reset();
      s.held_.clear();
    }
    qel::ChatMessage user;
    user.Role = "user";
    user.Content = text;
    msgs.push_back(std::move(user));
    // Appended under the lock that cleared Pending, so a snapshot cannot show the approval gone
    // while its answer is still missing.
    s.appendLocked(std::move(msgs));
  }
  return loop(ctx, s, emit);
}

base::Status Orchestrator::Resolve(const base::Context& ctx, Session& s, const std::string& call_id, bool approve,
                                   const EmitFunc& emit) const {
  // The empty stamp switches off the stamp comparison, leaving only the call id to match.
  return Resolve(ctx, s, call_id, "", approve, emit);
}

base::Status Orchestrator::Resolve(const base::Context& ctx, Session& s, const std::string& call_id,
                                   const std::string& stamp, bool approve, const EmitFunc& emit_in) const {
  const EmitFunc& emit = orNothing(emit_in);
  PendingApproval p;
  std::vector<qel::ToolCall> held;
  {
    std::lock_guard lock(s.mu_);
    // An empty id or stamp skips its own check. With "call_0" pending again under a new stamp, a
    // decision carrying the old stamp matches the id but still fails here.
    if (!s.Pending || (!call_id.empty() && call_id != s.Pending->CallID) ||
        (!stamp.empty() && stamp != s.Pending->Stamp)) {
      return base::Fail(ErrNothingPending);
    }
    // Taking the approval out under the lock lets just one of two concurrent decisions run the
    // call. A moved-from optional still holds a value, hence the reset.
    p = std::move(*s.Pending);
    s.Pending.reset();
    held = std::move(s.held_);
    s.held_.clear();
  }
  std::vector<qel::ChatMessage> msgs;
  if (approve) {
    s.setState(kExecuting);
    emit(event("state", std::string(kExecuting)));
    std::string result = execute(ctx, emit, p.call);
    msgs.push_back(toolResult(p.call, result));
    // Approval covers the pending call alone. With A pending and B, C held, the history gains A's
    // result, then "not run" answers for B and C, in one append.
    answerNotRun(msgs, held, kNotRunBehindApproval);
    s.append(std::move(msgs));
    emit(event("tool_result", truncate(result, kResultEventBytes), p.Name, p.CallID));
  } else {
    s.setState(kThinking);
    msgs.push_back(toolResult(p.call, std::string(kDeclinedResult)));
    answerNotRun(msgs, held, kNotRunBehindApproval);
    s.append(std::move(msgs));
    emit(event("tool_result", "declined", p.Name, p.CallID));
  }
  return loop(ctx, s, emit);
}

// Each round sends the history, appends the reply and runs its calls in order. The loop ends on a
// reply without calls, a call needing approval, a failed model call or a spent budget.
base::Status Orchestrator::loop(const base::Context& ctx, Session& s, const EmitFunc& emit) const {
  // A MaxRounds of 0 gives 8 rounds, so up to 9 model calls counting the last one without tools.
  const int rounds = MaxRounds < 1 ? kDefaultMaxRounds : MaxRounds;
  const qel::TokenFunc onToken = [&emit](std::string_view piece) { emit(event("token", std::string(piece))); };
  auto chat = [&](const std::vector<qel::ToolDef>& tools) -> base::Result<qel::ChatMessage> {
    if (!Chat) return base::Fail(base::Error::New("orvel-master: no model call is set up"));
    // Works on a snapshot, so the session lock is not held while the model answers.
    return Chat(ctx, s.Snapshot().Messages, tools, onToken);
  };
  // Appends nothing: the history stays as it was before the failed call, including the user's
  // message.
  auto failed = [&](const base::Error& err) {
    s.setState(kIdle);
    emit(event("error", err.message()));
    return base::Fail(err);
  };

  for (int round = 0; round < rounds; ++round) {
    s.setState(kThinking);
    emit(event("state", std::string(kThinking)));
    auto reply = chat(toolDefs());
    if (!reply) return failed(reply.error());
    // Copied out because the reply is moved into the history on the next line.
    const std::vector<qel::ToolCall> calls = reply->ToolCalls;
    s.append({std::move(*reply)});
    if (calls.empty()) {
      s.setState(kIdle);
      emit(event("state", std::string(kIdle)));
      return {};
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      const qel::ToolCall& call = calls[i];
      // For list_agents, run_agent, run_flow in one reply, the first runs at once, the second
      // pauses the turn and the third goes to held_.
      if (needsApproval(call.Function.Name)) {
        PendingApproval p;
        p.CallID = call.ID;
        p.Name = call.Function.Name;
        p.ArgsRaw = prettyArgs(call.Function.Arguments);
        p.call = call;
        p.Stamp = base::HexEncode(base::RandomBytes(16));
        // Copied for the event below, since p is moved into the session first.
        std::string args = p.ArgsRaw;
        {
          // State, Pending and held_ change together, and before the event goes out, so an owner
          // that decides as soon as it hears of the approval finds it in place.
          std::lock_guard lock(s.mu_);
          s.State = kAwaitingApproval;
          s.Pending = std::move(p);
          s.held_.assign(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls.end());
        }
        emit(event("approval_required", std::move(args), call.Function.Name, call.ID));
        return {};
      }
      emit(event("tool_call", "", call.Function.Name, call.ID));
      std::string result = execute(ctx, emit, call);
      // The history gets the result as execute returned it; only the event text is cut to
      // kResultEventBytes.
      s.append({toolResult(call, result)});
      emit(event("tool_result", truncate(result, kResultEventBytes), call.Function.Name, call.ID));
    }
  }

  // Every round ended with calls: one last answer, without tools.
  qel::ChatMessage note;
  note.Role = "system";
  note.Content = std::string(kBudgetNote);
  s.append({std::move(note)});
  s.setState(kThinking);
  auto reply = chat({});
  if (!reply) return failed(reply.error());
  s.setState(kIdle);
  std::vector<qel::ChatMessage> msgs;
  // The reply may carry calls even though no tools were offered; they are copied before the move
  // and answered as not run, so the next turn starts from a complete exchange.
  std::vector<qel::ToolCall> calls = reply->ToolCalls;
  msgs.push_back(std::move(*reply));
  answerNotRun(msgs, calls, kNotRunBudget);
  s.append(std::move(msgs));
  emit(event("state", std::string(kIdle)));
  return {};
}

}  // namespace orvelmaster::orchestrator
