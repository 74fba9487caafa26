#include "qel/flow/flow.h"

namespace qel {

namespace {

base::OrderedJson ordered(const base::Json& j) {
  return base::OrderedJson::parse(j.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

}  // namespace

base::OrderedJson FlowMemberResultJson(const FlowMemberResult& m) {
  base::OrderedJson j = base::OrderedJson::object();
  j["order"] = m.Order;
  j["ref"] = m.Ref;
  j["ok"] = m.OK;
  j["result"] = m.Result ? ordered(*m.Result) : base::OrderedJson(nullptr);
  if (!m.Error.empty()) j["error"] = m.Error;
  return j;
}

base::OrderedJson FlowResultJson(const FlowResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  if (r.Members.empty()) {
    j["members"] = nullptr;
  } else {
    base::OrderedJson rows = base::OrderedJson::array();
    for (const auto& m : r.Members) rows.push_back(FlowMemberResultJson(m));
    j["members"] = std::move(rows);
  }
  j["ok"] = r.OK;
  if (r.Output && !r.Output->is_null() && !(r.Output->is_object() && r.Output->empty()))
    j["output"] = ordered(*r.Output);
  if (r.FailedAt != 0) j["failed_at"] = r.FailedAt;
  if (r.Terminated) j["terminated"] = true;
  if (!r.TerminatedBy.empty()) j["terminated_by"] = r.TerminatedBy;
  if (!r.TerminateReason.empty()) j["terminate_reason"] = r.TerminateReason;
  if (r.TurnsUsed != 0) j["turns_used"] = r.TurnsUsed;
  if (!r.CompletionReason.empty()) j["completion_reason"] = r.CompletionReason;
  return j;
}

}  // namespace qel
