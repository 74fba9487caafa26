// orvel-master: a chat assistant that plans with a chat model and acts
// through three tools. It lists the installed agents freely and proposes
// runs of one agent or of a chain of agents, which take place only after
// the user approves each one.
//
// The package knows nothing of installs, the vault or the store: its owner
// hands it the model call (Orchestrator::Chat) and a Toolbox, keeps the
// conversation (Session) and receives the turn's progress as MasterEvent
// values. One turn, as the owner sees it:
//   Send: "state" thinking, "token"..., then for a free call (list_agents)
//     "tool_call", "tool_result" and the next round's "state" thinking;
//     an answer without calls ends with "state" idle; a call that needs
//     approval ends the turn with "approval_required" (state
//     "awaiting_approval", Pending set).
//   Resolve approving: "state" executing, "log" events while the run goes,
//     "tool_result", then the rounds again. Declining: "tool_result"
//     "declined", then the rounds again.
//   A failed model call: "error" (state idle) and the error returned.
//
// Every tool call that the model makes is answered in the history before
// the next model call, so that an endpoint that insists on it never
// refuses the conversation: a call that is not run (one behind a call
// waiting for approval, one left waiting when the user sends a new
// message instead, one in the answer after the tool budget) is answered
// with a tool message saying so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qel/flow/flow.h"
#include "qel/models/chat.h"
#include "qel/run/event.h"
#include "qel/run/run_options.h"

namespace orvelmaster::orchestrator {

// "orvel-master: nothing is waiting for approval"
extern const base::Error ErrNothingPending;

// The session states.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kExecuting = "executing";
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";

// A history holds at most this many messages, the system prompt first.
inline constexpr size_t kMaxMessages = 200;
// Rounds per Send or Resolve when MaxRounds is below 1.
inline constexpr int kDefaultMaxRounds = 8;

// One event of a turn. JSON keys in this order; the last three are left
// out when empty. The orchestrator sends Seq 0; the receiver numbers.
struct MasterEvent {
  int64_t Seq = 0;   // "seq"
  std::string Kind;  // "kind": state, token, tool_call, approval_required, tool_result, error, log
  std::string Text;  // "text"
  std::string Name;  // "name": the tool, or for "log" the run's label
  std::string ID;    // "id": the tool call's id

  bool operator==(const MasterEvent&) const = default;
};
base::OrderedJson ToJson(const MasterEvent& in);

// Receives the events of a turn one at a time: on the task that runs the
// turn and, while an agent or flow runs, on that run's reader tasks.
using EmitFunc = std::function<void(const MasterEvent&)>;

// A call waiting for the user.
struct PendingApproval {
  std::string CallID;   // the model's id for the call
  std::string Name;     // "run_agent" or "run_flow"
  std::string ArgsRaw;  // the arguments as prettyArgs renders them, for display
  qel::ToolCall call;   // kept for execution
  // A random name of this one pause. Call ids repeat (an endpoint that
  // sends none gives "call_0" every time), so a decision that names the
  // stamp it was shown cannot settle a later proposal under the same id.
  std::string Stamp;

  bool operator==(const PendingApproval&) const = default;
};

// One installed agent as list_agents shows it to the model. JSON keys in
// this order; all but "ref" are left out when empty. Inputs and Outputs
// are raw JSON (the manifest's schemas).
struct AgentSummary {
  std::string Ref;          // "ref": what run_agent and run_flow take
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Inputs;       // "inputs"
  std::string Outputs;      // "outputs"

  bool operator==(const AgentSummary&) const = default;
};
base::OrderedJson ToJson(const AgentSummary& in);

// What Snapshot reads.
struct SessionSnapshot {
  std::vector<qel::ChatMessage> Messages;
  std::string State;
  std::optional<PendingApproval> Pending;
};

// One conversation. Its lock guards each single read or change of the
// messages, the state and the pending approval; model calls and tool runs
// happen outside it, so Snapshot and Reset answer at once while a turn
// runs.
class Session {
 public:
  Session(std::string system_prompt, std::string model);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Copies of the messages, the state and the pending approval.
  SessionSnapshot Snapshot() const;
  // The history back to the system prompt alone, state idle, nothing
  // pending. A turn that is running goes on.
  void Reset();

  // The model name the owner gave; the loop never reads it.
  const std::string Model;

 private:
  friend class Orchestrator;

  void setState(std::string_view state);
  void append(std::vector<qel::ChatMessage> msgs);
  void appendLocked(std::vector<qel::ChatMessage> msgs);

  mutable std::mutex mu_;
  const std::string prompt_;
  std::vector<qel::ChatMessage> Messages;
  std::string State;
  std::optional<PendingApproval> Pending;
  // Calls of the pending call's message that stand behind it; they are
  // answered as not run once the pending call is settled.
  std::vector<qel::ToolCall> held_;
};

// A new session holding the orvel-master system prompt alone, state idle.
std::shared_ptr<Session> NewSession(std::string model);
// The same with another system prompt.
std::shared_ptr<Session> NewSession(std::string system_prompt, std::string model);

// The orvel-master system prompt.
const std::string& SystemPrompt();

// The three functions through which the tools act; each may be empty,
// and its tool then answers that it is not available.
struct Toolbox {
  std::function<base::Result<std::vector<AgentSummary>>(const base::Context&)> ListAgents;
  // (context, reference, inputs or none, run event callback)
  std::function<base::Result<qel::RunResult>(const base::Context&, const std::string&, const std::optional<base::Json>&,
                                             const qel::EventFunc&)>
      RunAgent;
  // (context, references in order (at least two; a step may be a group
  // "flow:<ref>+<ref>"), inputs for the first member or none, callback)
  std::function<base::Result<qel::FlowResult>(const base::Context&, const std::vector<std::string>&,
                                              const std::optional<base::Json>&, const qel::EventFunc&)>
      RunChain;
};

// The model call: a copy of the whole history, the tool definitions (none
// on the last call of a turn) and a callback for each piece of text.
using ChatFunc =
    std::function<base::Result<qel::ChatMessage>(const base::Context&, const std::vector<qel::ChatMessage>&,
                                                 const std::vector<qel::ToolDef>&, const qel::TokenFunc&)>;

// The loop. It holds no conversation state: one value may serve any
// number of sessions, and a new value may be made for every turn.
class Orchestrator {
 public:
  ChatFunc Chat;
  orchestrator::Toolbox Toolbox;
  // Model rounds allowed per Send or Resolve; below 1 means 8.
  int MaxRounds = 0;

  // Appends a "user" message with `text` as it is (the owner trims and
  // refuses blank text) and runs the rounds. A call still waiting for
  // approval is answered as not run first and is no longer pending.
  // Returns the model call's error when one failed (after emitting it),
  // otherwise nothing: tool failures are tool results.
  base::Status Send(const base::Context& ctx, Session& s, const std::string& text, const EmitFunc& emit) const;

  // Settles the pending call (an empty `call_id` matches whatever is
  // pending), then runs the rounds with a fresh budget. ErrNothingPending,
  // with nothing changed or emitted, when nothing is pending or `call_id`
  // names another call. A second Resolve for one call finds nothing.
  base::Status Resolve(const base::Context& ctx, Session& s, const std::string& call_id, bool approve,
                       const EmitFunc& emit) const;
  // The same, and also ErrNothingPending when `stamp` is not empty and is
  // not the pending approval's Stamp: the decision was made on another
  // proposal.
  base::Status Resolve(const base::Context& ctx, Session& s, const std::string& call_id, const std::string& stamp,
                       bool approve, const EmitFunc& emit) const;

 private:
  base::Status loop(const base::Context& ctx, Session& s, const EmitFunc& emit) const;
  std::string execute(const base::Context& ctx, const EmitFunc& emit, const qel::ToolCall& call) const;
};

}  // namespace orvelmaster::orchestrator
