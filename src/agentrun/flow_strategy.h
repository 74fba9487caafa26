// How a flow runs its members: once through (the plain chain) or in turns
// until a turn limit or a member's request to end. Also the helper that
// takes a member's "control" block out of its output.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agentrun {

// A strategy's name; "sequential" once normalised when blank.
using Strategy = std::string;
inline const Strategy StrategySequential = "sequential";

struct GraphEdge {
  std::string From;  // "from"
  std::string To;    // "to"

  bool operator==(const GraphEdge&) const = default;
};

// Carried in a run request; every JSON key is left out when empty. Only
// Loops and MaxTurns change how a flow runs, MaxTurns only with Loops.
struct FlowStrategy {
  agentrun::Strategy Strategy;        // "strategy"
  bool Loops = false;                 // "loops"
  int MaxTurns = 0;                   // "max_turns": below 1 means one turn per member
  std::string SelectorWorkflowID;     // "selector_workflow_id"
  std::string SelectorPrompt;         // "selector_prompt"
  std::vector<GraphEdge> GraphEdges;  // "graph_edges"

  // Strategy trimmed and lower-cased (blank becomes "sequential"); the
  // selector fields and both ends of each edge trimmed; Loops and MaxTurns
  // unchanged. No bounds are applied.
  FlowStrategy Normalize() const;
  // MaxTurns when it is 1 or more, else n.
  int EffectiveMaxTurns(int n) const;

  base::OrderedJson ToJson() const;
  // Reads the JSON form: unknown keys ignored, null leaves the default, a
  // value of the wrong type is an error.
  static base::Result<FlowStrategy> FromJson(const base::Json& j);

  bool operator==(const FlowStrategy&) const = default;
};

// The object without its "control" key; the same object when it has none
// (or is not an object).
base::Json StripControl(const base::Json& output);

}  // namespace agentrun
