// Inline flow groups: a member written "flow:a+b" runs its agents as a
// chain of its own and takes part in the outer flow as one member. One
// level only; saved flows cannot be named, since this machine keeps no
// registry of them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/flow/flow.h"

namespace qel {

inline constexpr std::string_view MemberKindFlow = "flow";
inline constexpr std::string_view MemberKindWorkflow = "workflow";

// A member reference as written in a flow.
struct FlowMemberRef {
  std::string Kind;  // "flow" for an inline group, "workflow" for an agent
  std::string Ref;   // the trimmed reference (after "flow:" for a group)

  bool IsFlow() const { return Kind == MemberKindFlow; }
  bool operator==(const FlowMemberRef&) const = default;
};

// Trims the reference; "flow:" (exactly, lower case) at its start makes a
// group whose rest, trimmed, is the reference.
FlowMemberRef ParseMemberRef(std::string_view ref);

}  // namespace qel
