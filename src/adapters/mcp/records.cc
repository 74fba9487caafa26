/*
 * Lists the JSON members of tool requests and responses, one visitor per type, from which
 * BASE_JSON_RECORD makes their conversions.
 */
#include "adapters/mcp/mcp.h"
#include "base/record.h"

namespace adapters::mcp {

namespace {

// An empty Server is left out, while absent Params are written as null.
template <typename V, typename R>
void visitToolRequest(V& v, R& r) {
  v("tenant_id", r.TenantID);
  v("server", r.Server, base::kOmitEmpty);
  v("toolset", r.Toolset);
  v("tool_name", r.ToolName);
  v("params", base::AnyObject(r.Params));
}

template <typename V, typename R>
void visitToolResponse(V& v, R& r) {
  v("success", r.Success);
  v("data", base::RawJson(r.Data), base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(ToolRequest, visitToolRequest)
BASE_JSON_RECORD(ToolResponse, visitToolResponse)

}  // namespace adapters::mcp
