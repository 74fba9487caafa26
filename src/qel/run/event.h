// Live run events as callers see them.
#pragma once

#include <functional>
#include <string>

#include "agentrun/events.h"

namespace qel {

// An agent's live event, stamped with the flow member that emitted it.
struct Event : agentrun::Event {
  std::string MemberRef;  // empty for a plain run
  int MemberOrder = 0;    // 0 for a plain run
};

using EventFunc = std::function<void(const Event&)>;

}  // namespace qel
