#include "base/record.h"
#include "qel/flow/flow.h"

namespace qel {

namespace {

template <typename V, typename R>
void visitFlowMemberResult(V& v, R& r) {
  v("order", r.Order);
  v("ref", r.Ref);
  v("ok", r.OK);
  v("result", base::AnyObject(r.Result));
  v("error", r.Error, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(FlowMemberResult, visitFlowMemberResult)

base::OrderedJson FlowMemberResultJson(const FlowMemberResult& m) { return ToJson(m); }

// Written by hand: "members" is null rather than [] when nothing ran, and
// an output that is an empty object is left out, which the record codec's
// omit rules do not express.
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
    j["output"] = base::OrderedJson(*r.Output);
  if (r.FailedAt != 0) j["failed_at"] = r.FailedAt;
  if (r.Terminated) j["terminated"] = true;
  if (!r.TerminatedBy.empty()) j["terminated_by"] = r.TerminatedBy;
  if (!r.TerminateReason.empty()) j["terminate_reason"] = r.TerminateReason;
  if (r.TurnsUsed != 0) j["turns_used"] = r.TurnsUsed;
  if (!r.CompletionReason.empty()) j["completion_reason"] = r.CompletionReason;
  return j;
}

}  // namespace qel
