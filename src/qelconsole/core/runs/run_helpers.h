// The small texts and form functions that the pages which start and show
// runs share.
#pragma once

#include <string>

#include "agentrun/flow_strategy.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"
#include "qel/flow/flow.h"
#include "qel/run/event.h"

namespace qelconsole {

// The text stored for an event: a progress event's stage with " (N%)"
// when it has a percentage, else the event's text.
std::string eventDisplayText(const qel::Event& ev);
// "member %d (%s) failed: %s" for the member at FailedAt, else "flow failed".
std::string flowFailureMessage(const qel::FlowResult& res);
// The strategy chosen on a form (query and body): looping only for
// "strategy_mode" exactly "loop" (trimmed), with "max_turns" 1..100 (6 when
// missing or bad, 100 above 100).
agentrun::FlowStrategy flowStrategyFromRequest(const httpserver::Request& r);
// The same, from form values already read (a multipart post's).
agentrun::FlowStrategy flowStrategyFromValues(const httpserver::Values& v);
// Adds "strategy_mode" and "max_turns" for a looping strategy.
httpserver::Values strategyQuery(httpserver::Values v, const agentrun::FlowStrategy& s);
// "looping · up to N turns, or until an agent says it's done", or "".
std::string strategySummary(const agentrun::FlowStrategy& s);

}  // namespace qelconsole
