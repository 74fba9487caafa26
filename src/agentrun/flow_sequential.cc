/*
 * Runs the turns one after another, feeding each output to the next, and reports how the run
 * ended, errors included, in one returned outcome.
 */
#include "agentrun/flow_sequential.h"

#include "agentrun/flow_strategy.h"

namespace agentrun {

SequentialOutcome RunSequential(const base::Context& ctx, int n, const base::Json& input, const SequentialStep& step,
                                const FlowStrategy& strategy) {
  SequentialOutcome out;
  out.CompletionReason = CompletionCompleted;
  out.Output = input.is_null() ? base::Json::object() : input;
  if (n < 1) {
    out.Err = base::Errorf("flow has no members");
    return out;
  }
  if (!step) {
    out.Err = base::Errorf("no member runner supplied");
    return out;
  }
  auto s = strategy.Normalize();
  const int limit = s.EffectiveMaxTurns(n);
  for (int t = 1;; t++) {
    if (t > limit) {
      out.CompletionReason = s.Loops ? CompletionMaxTurns : CompletionCompleted;
      return out;
    }
    // The limit is tested before the context, so a context that ends during the last allowed turn
    // does not by itself make the run fail.
    if (auto err = ctx.Err(); err) {
      out.Err = err;
      return out;
    }
    const int member = (t - 1) % n;
    auto turn = step(ctx, t, member, out.Output);
    // Set before the error check: a failed turn counts, while Output stays that of the turn
    // before.
    out.TurnsUsed = t;
    if (!turn) {
      out.Err = turn.error();
      return out;
    }
    out.Output = turn->Output.is_null() ? base::Json::object() : StripControl(turn->Output);
    if (turn->Terminate) {
      out.CompletionReason = CompletionTerminated;
      out.TerminatingMember = member;
      out.TerminateReason = turn->Reason;
      return out;
    }
  }
}

}  // namespace agentrun
