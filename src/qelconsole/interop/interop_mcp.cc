// "/v1/interop/mcp": the installed agents as the tools of an MCP server on
// the loopback port, for local MCP clients. JSON-RPC 2.0, one request per
// POST answered with one JSON reply; the tools capability only, no event
// stream, no session: nothing ties one request to the next.
//
// Tool calls run the agent on the request's own task with the request's
// context (which ends when the client leaves), outside the run store: no
// run record, no busy check. An agent's
// failure is a tool result with "isError", never a JSON-RPC error.
#include <algorithm>

#include "adapters/mcp/export.h"
#include "base/text.h"
#include "openaicompat/openaicompat.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/interop/interop.h"
#include "qelconsole/interop/interop_internal.h"

namespace qelconsole {

namespace mcp = adapters::mcp;

namespace {

// The answer to show for a run's result; the rule the OpenAI-compatible
// endpoint uses.
std::string localAnswerText(const std::optional<base::Json>& result) { return openaicompat::AnswerText(result); }

// One JSON-RPC reply: Content-Type "application/json", the reply as JSON
// and a newline.
void writeLoopbackRPC(httpserver::ResponseWriter& w, int status, const mcp::Response& reply) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(mcp::MarshalResponse(reply) + "\n");
}

void writeResult(httpserver::ResponseWriter& w, std::string_view id, base::OrderedJson result) {
  writeLoopbackRPC(w, 200, mcp::NewResult(id, std::move(result)));
}

void writeRPCError(httpserver::ResponseWriter& w, std::string_view id, int code, std::string_view message) {
  writeLoopbackRPC(w, 200, mcp::NewError(id, code, message));
}

// The tool name of every installed agent, in the list's order; see
// mcp::UniqueToolNames.
std::vector<std::string> toolNames(const std::vector<qel::InstalledAgent>& installed) {
  std::vector<std::string> ids;
  ids.reserve(installed.size());
  for (const auto& a : installed) ids.push_back(a.Manifest.AgentID);
  return mcp::UniqueToolNames(ids);
}

}  // namespace

void interop::mcpEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "POST") {
    // 405, not 200: a client that opens a GET for server events treats a
    // 200 that ends at once as a stream to open again, about once a second
    // for as long as it is connected; 405 tells it there is none.
    w.header().Set("Allow", "POST");
    return writeLoopbackRPC(w, 405, mcp::NewError("", mcp::kInvalidRequest, "method not allowed, use POST"));
  }
  if (!jsonRequest(r)) {
    return writeLoopbackRPC(
        w, 415,
        mcp::NewError("", mcp::kInvalidRequest, "the request body must be JSON (Content-Type: application/json)"));
  }
  if (auto status = readInteropBody(r)) {
    return writeLoopbackRPC(w, *status, mcp::NewError("", mcp::kParseError, kNotParsed));
  }
  std::optional<mcp::Request> req;
  if (auto got = mcp::DecodeRequest(r.body)) req = std::move(*got);
  if (!req) return writeRPCError(w, "", mcp::kParseError, kNotParsed);
  const std::string& method = req->Method;
  if (method == "initialize") return writeResult(w, req->ID, mcp::ToJson(mcp::NewInitializeResult()));
  if (method == "ping") return writeResult(w, req->ID, base::OrderedJson::object());
  if (method == "tools/list") {
    auto tools = localTools(rt);
    if (!tools) {
      return writeRPCError(w, req->ID, mcp::kInternalError, "could not list the agents installed on this machine");
    }
    return writeResult(w, req->ID, mcp::ToJson(mcp::ToolsListResult{std::move(*tools)}));
  }
  if (method == "tools/call") return localToolsCall(rt, w, r, *req);
  if (method == "notifications/initialized" || req->IsNotification()) return w.WriteHeader(202);
  writeRPCError(
      w, req->ID, mcp::kMethodNotFound,
      "this server implements initialize, tools/list and tools/call; " + base::Quote(method) + " is not supported");
}

base::Result<std::vector<mcp::ExportedTool>> localTools(const std::shared_ptr<Runtime>& rt) {
  auto installed = rt->runDeps->ListInstalled();
  if (!installed) return base::Fail(installed.error());
  // Names are given over every install, blocked ones too, so that a call
  // finds each agent under the name the list shows.
  auto names = toolNames(*installed);
  std::vector<mcp::ExportedTool> tools;
  for (size_t i = 0; i < installed->size(); i++) {
    const auto& a = (*installed)[i];
    if (!a.Manifest.RunBlock()) continue;
    mcp::ExportedTool t;
    t.Name = names[i];
    t.Description = a.Manifest.Ref + " \u2014";
    t.InputSchema = mcp::ToolSchemaFromManifest(a.Spec ? a.Spec->Inputs.Encode() : "");
    t.Annotations = base::Json{{"readOnlyHint", false}, {"title", a.Manifest.Ref}};
    tools.push_back(std::move(t));
  }
  std::sort(tools.begin(), tools.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  return tools;
}

void localToolsCall(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                    const mcp::Request& req) {
  mcp::ToolCallParams params;
  if (!mcp::DecodeParams(req.Params, params)) {
    return writeRPCError(w, req.ID, mcp::kInvalidParams, "params must contain a tool name");
  }
  auto installed = rt->runDeps->ListInstalled();
  if (!installed) return writeRPCError(w, req.ID, mcp::kInternalError, "could not read your installs");
  auto names = toolNames(*installed);
  // Blocked agents are not skipped: the run refuses them with the block's
  // own message.
  auto it = std::find(names.begin(), names.end(), params.Name);
  if (it == names.end()) {
    auto text = base::Quote(params.Name) + " is not an agent installed on this machine";
    return writeResult(w, req.ID, mcp::ToJson(mcp::ErrorResult(text)));
  }
  const qel::InstalledAgent& agent = (*installed)[static_cast<size_t>(it - names.begin())];
  qel::RunOptions opts;
  opts.Inputs = mcp::ToolArgumentsToRunInput(params.Arguments);
  // The run ends when the client leaves (the request's context ends).
  auto res = runInteropAgent(*rt->runDeps, r.ctx, agent, opts);
  mcp::ToolCallResult out = res && res->OK ? mcp::TextResult(localAnswerText(res->Result))
                                           : mcp::ErrorResult(interopRunFailure(*rt->hostDeps, res, kDidNotComplete));
  writeResult(w, req.ID, mcp::ToJson(out));
}

}  // namespace qelconsole
