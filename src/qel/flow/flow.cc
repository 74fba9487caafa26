/*
 * Checks a flow's members and runs them one after another, handing each output on as the next
 * input. runFlowWith resolves the agents, then picks the nested, looping or plain path. In the
 * plain path a plan lists member and converter steps, and one JSON value, current, passes through
 * them all. Each step adds its row to the shared FlowResult before its outcome is looked at, so
 * the row count gives the place of a failure. The helpers ahead of the plain chain also serve
 * nested flows.
 */
#include "qel/flow/flow.h"

#include "agentrun/envelope.h"
#include "qel/flow/flow_internal.h"

namespace qel {

// An empty callback stays empty, so code that tests OnEvent before building an event still skips
// the work. The reference and order are captured by value and written to a copy of each event.
EventFunc stampEvents(const EventFunc& outer, const std::string& ref, int order) {
  if (!outer) return {};
  return [outer, ref, order](const Event& e) {
    Event stamped = e;
    stamped.MemberRef = ref;
    stamped.MemberOrder = order;
    outer(stamped);
  };
}

// Members receive an object even when there was no result: absent and JSON null both become {}.
base::Json resultObject(const std::optional<base::Json>& result) {
  if (!result || result->is_null()) return base::Json::object();
  return *result;
}

// Moves a successful member's output into current with the control part stripped, also when the
// member asks to stop. True means the flow should end here; res then holds who ended it and why,
// and res.OK is left as it was.
bool takeMemberResult(const std::optional<base::Json>& result, const std::string& ref, base::Json& current,
                      FlowResult& res) {
  base::Json object = resultObject(result);
  auto control = agentrun::ControlFromOutput(object);
  current = agentrun::StripControl(object);
  if (!control || !control->Terminate) return false;
  res.Terminated = true;
  res.TerminatedBy = ref;
  res.TerminateReason = control->Reason;
  return true;
}

// Runs one member and adds its row whatever happens. A run that could not be carried out comes
// back as an error, while an agent that reports failure comes back as a value with OK false, so
// callers must test both.
base::Result<RunResult> runMemberRow(const flowDeps& deps, const base::Context& ctx, memberStart member,
                                     const RunOptions& opts, const FlowMemberFunc& onMember, int total,
                                     FlowResult& result) {
  if (onMember) onMember(member.order, total, member.rowRef);
  RunOptions memberOpts = opts;
  memberOpts.Inputs = std::move(member.input);
  if (!member.withFiles) memberOpts.Files.clear();
  // This must come before rowRef is moved into the row below.
  memberOpts.OnEvent = stampEvents(opts.OnEvent, member.rowRef, member.order);
  auto r = deps.run(ctx, member.runRef, memberOpts);
  FlowMemberResult row;
  // Rows count converters too: in a plain chain with one converter after the first member, the
  // second member has order 2 but row 3.
  row.Order = static_cast<int>(result.Members.size()) + 1;
  row.Ref = std::move(member.rowRef);
  if (!r) {
    row.Error = r.error().message();
    result.Members.push_back(std::move(row));
    return base::Fail(r.error());
  }
  row.OK = r->OK;
  row.Result = r->Result;
  row.Error = r->Error;
  result.Members.push_back(std::move(row));
  return r;
}

converters::MemberMedia memberMedia(const InstalledAgent& agent) {
  if (!agent.Spec) return {};
  return {agent.Spec->InputMedia(), agent.Spec->OutputMedia()};
}

base::Result<std::vector<converters::Step>> planConvertedChain(const std::vector<InstalledAgent>& agents) {
  std::vector<converters::MemberMedia> media;
  for (const auto& a : agents) media.push_back(memberMedia(a));
  return converters::Default().PlanChain(media);
}

namespace {

FlowOutcome runPlainChain(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                          const std::vector<converters::Step>& plan, const RunOptions& opts,
                          const FlowMemberFunc& onMember) {
  FlowOutcome out;
  FlowResult& res = out.Result;
  res.OK = true;
  // Relies on the failing step having added its row already: one good member and then a failed
  // converter give FailedAt 2.
  auto failAtLastRow = [&res] {
    res.OK = false;
    res.FailedAt = static_cast<int>(res.Members.size());
  };
  base::Json current = resultObject(opts.Inputs);
  const int total = static_cast<int>(refs.size());
  int j = 0;  // agent members started so far
  for (const auto& step : plan) {
    if (step.IsConverter()) {
      // The converter's event carries j, the order of the member before it, so a step between the
      // first two members is stamped 1.
      auto converted = runConverterRow(deps, ctx, *step.Converter, current, res, opts, j);
      if (!converted) {
        failAtLastRow();
        out.Err = converted.error();
        return out;
      }
      current = std::move(*converted);
      continue;
    }
    const std::string& ref = refs[step.Member];
    j++;
    // Only the first member gets the attachments, hence the test for j == 1.
    auto r = runMemberRow(deps, ctx, {ref, ref, j, current, j == 1}, opts, onMember, total, res);
    if (!r) {
      failAtLastRow();
      out.Err = base::Wrap(r.error(), "qel: flow member {} ({})", j, ref);
      return out;
    }
    // The agent's own failure leaves Err empty and hands out its result as it came, control part
    // included.
    if (!r->OK) {
      failAtLastRow();
      res.Output = r->Result;
      return out;
    }
    // A requested stop is a success: the remaining steps are skipped, converters among them, and
    // current becomes the output.
    if (takeMemberResult(r->Result, ref, current, res)) break;
  }
  res.Output = std::move(current);
  return out;
}

}  // namespace

FlowOutcome runFlowWith(const flowDeps& deps, const base::Context& ctx, const std::vector<std::string>& refs,
                        const RunOptions& opts, const FlowMemberFunc& onMember) {
  if (refs.size() < 2) return {{}, base::Errorf("qel: a flow needs at least two agents (for a single agent use Run)")};
  auto members = parseLocalMembers(refs);
  if (!members) return {{}, members.error()};
  // Every agent must be installed and allowed to run before anything runs.
  std::vector<InstalledAgent> agents;
  for (const auto& ref : flattenMembers(*members)) {
    auto agent = deps.resolve(ref);
    if (!agent) return {{}, agent.error()};
    if (auto st = agent->Manifest.RunBlock(); !st) return {{}, st.error()};
    agents.push_back(std::move(*agent));
  }
  // Groups are handled before the strategy is read, so a looping strategy has no effect on a flow
  // that contains one.
  if (hasGroup(*members)) return runFlowNested(deps, ctx, *members, agents, onMember, opts);
  // The plan is made ahead of the strategy test, so members that cannot be joined stop a looping
  // flow as well.
  auto plan = planConvertedChain(agents);
  if (!plan) return {{}, plan.error()};
  auto strategy = opts.Strategy.Normalize();
  if (strategy.Loops) return runFlowLooping(deps, ctx, refs, agents, onMember, strategy, opts);
  return runPlainChain(deps, ctx, refs, *plan, opts, onMember);
}

}  // namespace qel
