/*
 * Holds the JSON mapping of a flow strategy, its clean-up and the turn limit derived from it. One
 * field list per type serves both writing and reading, so a renamed key changes both directions at
 * once.
 */
#include "agentrun/flow_strategy.h"

#include "base/record.h"
#include "base/text.h"

namespace agentrun {

namespace {

template <typename V, typename R>
void visitGraphEdge(V& v, R& r) {
  v("from", r.From, base::kOmitEmpty);
  v("to", r.To, base::kOmitEmpty);
}

template <typename V, typename R>
void visitFlowStrategy(V& v, R& r) {
  v("strategy", r.Strategy, base::kOmitEmpty);
  v("loops", r.Loops, base::kOmitEmpty);
  v("max_turns", r.MaxTurns, base::kOmitEmpty);
  v("selector_workflow_id", r.SelectorWorkflowID, base::kOmitEmpty);
  v("selector_prompt", r.SelectorPrompt, base::kOmitEmpty);
  v("graph_edges", r.GraphEdges, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(GraphEdge, visitGraphEdge)
BASE_JSON_RECORD(FlowStrategy, visitFlowStrategy)

FlowStrategy FlowStrategy::Normalize() const {
  FlowStrategy s = *this;
  s.Strategy = base::ToLower(base::TrimSpace(Strategy));
  // Tested after trimming, so a name of white space alone also becomes "sequential".
  if (s.Strategy.empty()) s.Strategy = StrategySequential;
  s.SelectorWorkflowID = base::TrimSpace(SelectorWorkflowID);
  s.SelectorPrompt = base::TrimSpace(SelectorPrompt);
  for (auto& e : s.GraphEdges) {
    e.From = base::TrimSpace(e.From);
    e.To = base::TrimSpace(e.To);
  }
  return s;
}

int FlowStrategy::EffectiveMaxTurns(int n) const { return MaxTurns >= 1 ? MaxTurns : n; }

// The namespace is spelled out because the bare name would find this member function, which takes
// no argument.
base::OrderedJson FlowStrategy::ToJson() const { return agentrun::ToJson(*this); }

base::Result<FlowStrategy> FlowStrategy::FromJson(const base::Json& j) {
  FlowStrategy s;
  if (auto st = decodeJSON(base::OrderedJson(j), s); !st) return base::Fail(st.error());
  return s;
}

base::Json StripControl(const base::Json& output) {
  // Arrays, strings and null go back as they are, so erase is called only on an object that has
  // the key.
  if (!output.is_object() || !output.contains("control")) return output;
  base::Json out = output;
  out.erase("control");
  return out;
}

}  // namespace agentrun
