// The turn loop of a looping flow: members take turns, each turn handing
// its output to the next, until the turn limit or a member's request to
// end. It knows nothing of agents; the step runs one member.
#pragma once

#include <functional>
#include <string>

#include "agentrun/flow_strategy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace agentrun {

inline constexpr std::string_view CompletionCompleted = "completed";
inline constexpr std::string_view CompletionMaxTurns = "max_turns_reached";
inline constexpr std::string_view CompletionTerminated = "terminated";

// What one turn produced.
struct TurnOutput {
  base::Json Output;       // null counts as an empty object
  bool Terminate = false;  // the member asks to end the flow
  std::string Reason;
};

// One turn: (context, turn from 1, member index from 0, input object).
using SequentialStep =
    std::function<base::Result<TurnOutput>(const base::Context& ctx, int turn, int member, const base::Json& input)>;

struct SequentialOutcome {
  int TurnsUsed = 0;             // turns whose step was called
  base::Json Output;             // the last completed turn's output, "control" removed
  std::string CompletionReason;  // "completed", "max_turns_reached" or "terminated"
  int TerminatingMember = -1;    // 0-based; -1 unless terminated
  std::string TerminateReason;
  base::Error Err;  // the step's error unchanged, or the context's
};

// Runs turns 1, 2, ... over members (turn - 1) mod n until the strategy's
// effective turn limit, a terminating turn, an error, or the end of the
// context (checked before every turn).
SequentialOutcome RunSequential(const base::Context& ctx, int n, const base::Json& input, const SequentialStep& step,
                                const FlowStrategy& strategy);

}  // namespace agentrun
