/*
 * Runs a flow whose members take turns in a circle, one member's output becoming the next one's
 * input. The converters are planned first; then a step function goes to the turn loop, which calls
 * it for a turn and carries the returned JSON into the following one. The step and the code after
 * the loop write to the same FlowResult: rows and failures as they happen, completion details at
 * the end.
 */
#include "agentrun/envelope.h"
#include "agentrun/flow_sequential.h"
#include "qel/flow/flow.h"
#include "qel/flow/flow_internal.h"

namespace qel {

const base::Error errFlowMemberRaised = base::Error::New("qel: flow member raised");

FlowOutcome runFlowLooping(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                           const std::vector<InstalledAgent>& agents, const FlowMemberFunc& onMember,
                           const agentrun::FlowStrategy& strategy, const RunOptions& opts) {
  const int n = static_cast<int>(agents.size());
  if (refs.size() != agents.size())
    return {{}, base::Errorf("qel: a looping flow got {} references for {} agents", refs.size(), agents.size())};

  // Every hand-over, the last member's back to the first included, is
  // planned before the first turn.
  std::vector<converters::MemberMedia> media;
  for (const auto& a : agents) media.push_back(memberMedia(a));
  std::vector<std::vector<converters::Converter>> bridges(agents.size());
  if (n > 1) {
    for (int i = 0; i < n; i++) {
      // The modulo closes the circle: with three members, i = 2 gives next = 0, so the last hands
      // to the first.
      int next = (i + 1) % n;
      auto b = bridgePair(media[i], media[next]);
      if (!b)
        return {{},
                base::Wrap(b.error(), "qel: a looping flow must be able to hand member {} back to member {}", i + 1,
                           next + 1)};
      bridges[i] = std::move(*b);
    }
  }

  FlowOutcome out;
  FlowResult& res = out.Result;
  res.OK = true;
  const int total = static_cast<int>(refs.size());
  // FailedAt is a row number and converter rows count: if A, a converter and B ran, B failing on
  // turn 2 gives 3.
  auto failAtLastRow = [&res] {
    res.OK = false;
    res.FailedAt = static_cast<int>(res.Members.size());
  };
  agentrun::SequentialStep step = [&](const base::Context& turnCtx, int turn, int member,
                                      const base::Json& input) -> base::Result<agentrun::TurnOutput> {
    const std::string& ref = refs[member];
    // Turns count from 1, so the flow's Files go along on the first turn and not when member 0
    // comes round again.
    auto r = runMemberRow(deps, turnCtx, {ref, ref, turn, input, turn == 1}, opts, onMember, total, res);
    if (!r) {
      failAtLastRow();
      return base::Fail(base::Wrap(r.error(), "qel: flow turn {} ({})", turn, ref));
    }
    if (!r->OK) {
      failAtLastRow();
      res.Output = r->Result;
      // The sentinel stops the loop; the failure itself is already in res.
      return base::Fail(errFlowMemberRaised);
    }
    base::Json result = resultObject(r->Result);
    auto control = agentrun::ControlFromOutput(result);
    // Checked before bridging, so a terminating result is passed back unconverted.
    if (control && control->Terminate) return agentrun::TurnOutput{std::move(result), true, control->Reason};
    auto bridged = runBridge(deps, turnCtx, bridges[member], agentrun::StripControl(result), res, opts);
    if (!bridged) {
      failAtLastRow();
      return base::Fail(bridged.error());
    }
    return agentrun::TurnOutput{std::move(*bridged), false, control ? control->Reason : ""};
  };

  auto seq = agentrun::RunSequential(ctx, n, resultObject(opts.Inputs), step, strategy);
  if (seq.Err) {
    // The member reported its own failure, so out.Err stays empty and the caller reads OK,
    // FailedAt and Output.
    if (seq.Err.Is(errFlowMemberRaised)) return out;
    // Whatever ended the loop (a run, a converter, or the context between
    // turns), the flow did not succeed.
    res.OK = false;
    out.Err = seq.Err;
    return out;
  }
  res.Output = std::move(seq.Output);
  res.TurnsUsed = seq.TurnsUsed;
  res.CompletionReason = seq.CompletionReason;
  if (seq.CompletionReason == agentrun::CompletionTerminated) {
    res.Terminated = true;
    res.TerminateReason = seq.TerminateReason;
    if (seq.TerminatingMember >= 0 && seq.TerminatingMember < total) res.TerminatedBy = refs[seq.TerminatingMember];
  }
  return out;
}

}  // namespace qel
