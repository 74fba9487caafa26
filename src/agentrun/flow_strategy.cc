#include "agentrun/flow_strategy.h"

#include <climits>

#include "base/text.h"

namespace agentrun {

FlowStrategy FlowStrategy::Normalize() const {
  FlowStrategy s = *this;
  s.Strategy = base::ToLower(base::TrimSpace(Strategy));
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

base::OrderedJson FlowStrategy::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!Strategy.empty()) j["strategy"] = Strategy;
  if (Loops) j["loops"] = true;
  if (MaxTurns != 0) j["max_turns"] = MaxTurns;
  if (!SelectorWorkflowID.empty()) j["selector_workflow_id"] = SelectorWorkflowID;
  if (!SelectorPrompt.empty()) j["selector_prompt"] = SelectorPrompt;
  if (!GraphEdges.empty()) {
    base::OrderedJson edges = base::OrderedJson::array();
    for (const auto& e : GraphEdges) {
      base::OrderedJson o = base::OrderedJson::object();
      if (!e.From.empty()) o["from"] = e.From;
      if (!e.To.empty()) o["to"] = e.To;
      edges.push_back(std::move(o));
    }
    j["graph_edges"] = std::move(edges);
  }
  return j;
}

base::Result<FlowStrategy> FlowStrategy::FromJson(const base::Json& j) {
  FlowStrategy s;
  if (j.is_null()) return s;
  if (!j.is_object())
    return base::Fail(base::Errorf("flow strategy: cannot read {} as an object", base::JsonTypeName(j)));
  long long turns = 0;
  for (auto st : {base::GetString(j, "strategy", s.Strategy), base::GetBool(j, "loops", s.Loops),
                  base::GetInt(j, "max_turns", turns), base::GetString(j, "selector_workflow_id", s.SelectorWorkflowID),
                  base::GetString(j, "selector_prompt", s.SelectorPrompt)}) {
    if (!st) return base::Fail(base::Wrap(st.error(), "flow strategy"));
  }
  if (turns < INT_MIN || turns > INT_MAX) return base::Fail(base::Errorf("flow strategy: max_turns out of range"));
  s.MaxTurns = static_cast<int>(turns);
  if (auto it = j.find("graph_edges"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail(base::Errorf("flow strategy: graph_edges: cannot read {} as a list", base::JsonTypeName(*it)));
    for (const auto& e : *it) {
      GraphEdge edge;
      if (!e.is_null()) {
        if (!e.is_object())
          return base::Fail(
              base::Errorf("flow strategy: graph_edges: cannot read {} as an edge", base::JsonTypeName(e)));
        for (auto st : {base::GetString(e, "from", edge.From), base::GetString(e, "to", edge.To)}) {
          if (!st) return base::Fail(base::Wrap(st.error(), "flow strategy: graph_edges"));
        }
      }
      s.GraphEdges.push_back(std::move(edge));
    }
  }
  return s;
}

base::Json StripControl(const base::Json& output) {
  if (!output.is_object() || !output.contains("control")) return output;
  base::Json out = output;
  out.erase("control");
  return out;
}

}  // namespace agentrun
