/*
 * Finds and runs the converters between flow members. bridgePair compares two members' media and
 * lists the converters needed, in order; runBridge passes a value through such a list, one
 * runConverterRow call each. Every converter call adds a row to the caller's result, also when it
 * fails, so the caller can take the row count as the failing position.
 */
#include "base/text.h"
#include "manifest/manifest.h"
#include "qel/flow/flow.h"
#include "qel/flow/flow_internal.h"

namespace qel {

namespace {

constexpr std::string_view kConverterRefPrefix = "orvel-master:";

}  // namespace

base::Result<base::Json> runConverterRow(const flowDeps& deps, const base::Context& ctx, const converters::Converter& c,
                                         const base::Json& input, FlowResult& result, const RunOptions& opts,
                                         int eventOrder) {
  std::string ref = std::string(kConverterRefPrefix) + c.ID;
  if (opts.OnEvent) {
    Event e;
    e.Kind = "progress";
    e.Stage = "orvel-master: " + c.Name;
    e.Pct = -1;
    e.MemberRef = ref;
    e.MemberOrder = eventOrder;
    opts.OnEvent(e);
  }
  // This error stands when no executor is set, so the step fails with a row like any other
  // converter failure.
  base::Result<base::Json> out = base::Fail(base::Errorf("media conversion is not available in this build"));
  if (deps.executor) out = deps.executor->convert(ctx, c, input, opts.Vars);
  FlowMemberResult row;
  row.Order = static_cast<int>(result.Members.size()) + 1;
  row.Ref = ref;
  row.OK = out.has_value();
  if (out) {
    // A null output leaves the row without a result, while the caller still receives {} to hand
    // on.
    if (!out->is_null()) row.Result = *out;
  } else {
    row.Error = out.error().message();
  }
  result.Members.push_back(std::move(row));
  if (!out)
    return base::Fail(base::Wrap(out.error(), "qel: orvel master converter {} ({})", base::Quote(c.Name), c.ID));
  return resultObject(*out);
}

base::Result<std::vector<converters::Converter>> bridgePair(const converters::MemberMedia& from,
                                                            const converters::MemberMedia& to) {
  // Media that already fit need no planning; the empty list means a direct hand-over.
  if (manifest::CanChain(from.Output, to.Input)) return std::vector<converters::Converter>{};
  auto plan = converters::Default().PlanChain({from, to});
  if (!plan) return base::Fail(plan.error());
  std::vector<converters::Converter> bridge;
  // The plan also holds steps for the two members themselves, which are dropped here.
  for (const auto& step : *plan)
    if (step.IsConverter()) bridge.push_back(*step.Converter);
  return bridge;
}

// An empty list returns the input unchanged. On failure the rows of the converters that ran stay
// in result.
base::Result<base::Json> runBridge(const flowDeps& deps, const base::Context& ctx,
                                   const std::vector<converters::Converter>& converters, const base::Json& input,
                                   FlowResult& result, const RunOptions& opts) {
  base::Json current = input;
  for (const auto& c : converters) {
    // Event order 0 marks these converters as belonging to no numbered member, unlike those of the
    // plain chain.
    auto out = runConverterRow(deps, ctx, c, current, result, opts, 0);
    if (!out) return base::Fail(out.error());
    current = std::move(*out);
  }
  return current;
}

}  // namespace qel
