/*
 * Turns run events, flow results and looping strategies into the short texts and form values that
 * pages show or pass on. Reading a strategy from a request ends in the reader over plain values,
 * and the two functions that write one out normalise it first.
 */
#include "qelconsole/core/runs/run_helpers.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/text.h"

namespace qelconsole {

std::string eventDisplayText(const qel::Event& ev) {
  if (ev.Kind == "progress") {
    // A percentage of 0 still prints, as in "load (0%)"; a negative one leaves the stage alone.
    if (ev.Pct >= 0) return fmt::format("{} ({}%)", ev.Stage, ev.Pct);
    return ev.Stage;
  }
  return ev.Text;
}

std::string flowFailureMessage(const qel::FlowResult& res) {
  // FailedAt counts from 1: with two members, 2 picks index 1, while 0 and 3 get the general text
  // and never index the list.
  if (res.FailedAt >= 1 && static_cast<size_t>(res.FailedAt) <= res.Members.size()) {
    const auto& m = res.Members[static_cast<size_t>(res.FailedAt - 1)];
    return fmt::format("member {} ({}) failed: {}", m.Order, m.Ref, m.Error);
  }
  return "flow failed";
}

agentrun::FlowStrategy flowStrategyFromRequest(const httpserver::Request& r) {
  auto form = r.Form();
  return flowStrategyFromValues(form ? *form : r.Query());
}

agentrun::FlowStrategy flowStrategyFromValues(const httpserver::Values& v) {
  if (base::TrimSpace(v.Get("strategy_mode")) != "loop") return {};
  std::string turns = base::TrimSpace(v.Get("max_turns"));
  int n = 6;
  if (auto parsed = base::Atoi(turns); parsed.err == base::NumError::None && parsed.value >= 1) {
    n = parsed.value > 100 ? 100 : static_cast<int>(parsed.value);
  }
  agentrun::FlowStrategy s;
  s.Strategy = "sequential";
  s.Loops = true;
  s.MaxTurns = n;
  return s;
}

httpserver::Values strategyQuery(httpserver::Values v, const agentrun::FlowStrategy& s) {
  agentrun::FlowStrategy n = s.Normalize();
  if (n.Loops) {
    v.Set("strategy_mode", "loop");
    v.Set("max_turns", std::to_string(n.MaxTurns));
  }
  return v;
}

std::string strategySummary(const agentrun::FlowStrategy& s) {
  agentrun::FlowStrategy n = s.Normalize();
  if (!n.Loops) return "";
  return fmt::format("looping \u00b7 up to {} turns, or until an agent says it's done", n.MaxTurns);
}

}  // namespace qelconsole
