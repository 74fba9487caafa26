// "/v1/interop/mcp": the installed agents as the tools of an MCP server on
// the loopback port, for local MCP clients. JSON-RPC 2.0, one request per
// POST answered with one JSON reply; the tools capability only, no event
// stream, no session: nothing ties one request to the next.
//
// Tool calls run the agent on the request's own task with the request's
// context, outside the run store: no run record, no busy check. An agent's
// failure is a tool result with "isError", never a JSON-RPC error.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapters/mcp/export.h"
#include "base/text.h"
#include "openaicompat/openaicompat.h"
#include "qelconsole/console.h"

namespace qelconsole {

namespace mcp = adapters::mcp;

namespace {

// The answer to show for a run's result; the rule the OpenAI-compatible
// endpoint uses.
std::string localAnswerText(const std::optional<base::Json>& result) { return openaicompat::AnswerText(result); }

// How often a tool call looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheck{250};

std::string firstNonBlank(std::string_view a, std::string_view b) {
  return std::string(base::IsBlank(a) ? b : a);
}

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

void Server::mcpLoopbackEndpoint(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "POST") {
    // 405, not 200: a client that opens a GET for server events treats a
    // 200 that ends at once as a stream to open again, about once a second
    // for as long as it is connected; 405 tells it there is none.
    w.header().Set("Allow", "POST");
    return writeLoopbackRPC(w, 405, mcp::NewError("", mcp::kInvalidRequest, "method not allowed, use POST"));
  }
  std::optional<mcp::Request> req;
  if (r.body.size() <= mcp::kMaxRequestBytes) {
    if (auto got = mcp::DecodeRequest(r.body)) req = std::move(*got);
  }
  if (!req) return writeRPCError(w, "", mcp::kParseError, "could not parse the request body as JSON");
  const std::string& method = req->Method;
  if (method == "initialize") return writeResult(w, req->ID, mcp::ToJson(mcp::NewInitializeResult()));
  if (method == "ping") return writeResult(w, req->ID, base::OrderedJson::object());
  if (method == "tools/list") {
    auto tools = localTools();
    if (!tools) {
      return writeRPCError(w, req->ID, mcp::kInternalError, "could not list the agents installed on this machine");
    }
    return writeResult(w, req->ID, mcp::ToJson(mcp::ToolsListResult{std::move(*tools)}));
  }
  if (method == "tools/call") return localToolsCall(w, r, *req);
  if (method == "notifications/initialized" || req->IsNotification()) return w.WriteHeader(202);
  writeRPCError(w, req->ID, mcp::kMethodNotFound,
                "this server implements initialize, tools/list and tools/call; " + base::Quote(method) +
                    " is not supported");
}

base::Result<std::vector<mcp::ExportedTool>> Server::localTools() {
  auto installed = deps.ListInstalled();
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

void Server::localToolsCall(httpserver::ResponseWriter& w, httpserver::Request& r, const mcp::Request& req) {
  mcp::ToolCallParams params;
  if (!mcp::DecodeParams(req.Params, params)) {
    return writeRPCError(w, req.ID, mcp::kInvalidParams, "params must contain a tool name");
  }
  auto installed = deps.ListInstalled();
  if (!installed) return writeRPCError(w, req.ID, mcp::kInternalError, "could not read your installs");
  auto names = toolNames(*installed);
  // Blocked agents are not skipped: the run refuses them with the block's
  // own message.
  auto it = std::find(names.begin(), names.end(), params.Name);
  if (it == names.end()) {
    auto text = base::Quote(params.Name) + " is not an agent installed on this machine";
    return writeResult(w, req.ID, mcp::ToJson(mcp::ErrorResult(text)));
  }
  std::string agentID = (*installed)[static_cast<size_t>(it - names.begin())].Manifest.AgentID;
  qel::RunOptions opts;
  opts.Inputs = mcp::ToolArgumentsToRunInput(params.Arguments);
  // The agent runs once the headers have gone, on the connection's thread,
  // where the connection can be watched: a client that leaves (a time-out,
  // a cancelled call) ends the run instead of leaving it to its own end.
  w.header().Set("Content-Type", "application/json");
  w.Stream([run = deps.Run, ctx = r.ctx, id = req.ID, agentID, opts](httpserver::StreamSink& sink) {
    auto [runCtx, cancelRun] = base::WithCancel(ctx);
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread watch([&, cancelRun = cancelRun] {
      std::unique_lock<std::mutex> lock(mu);
      while (!cv.wait_for(lock, kClientCheck, [&] { return finished; })) {
        if (!sink.ClientConnected()) {
          cancelRun();
          return;
        }
      }
    });
    // A run that throws is a failed call, and the watch still ends.
    base::Result<qel::RunResult> res = qel::RunResult{};
    try {
      res = run(runCtx, agentID, opts);
    } catch (const std::exception& e) {
      res = base::Fail(base::Error::New(std::string("the run stopped unexpectedly: ") + e.what()));
    } catch (...) {
      res = base::Fail(base::Error::New("the run stopped unexpectedly"));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    watch.join();
    cancelRun();
    mcp::ToolCallResult out;
    if (!res) {
      out = mcp::ErrorResult(firstNonBlank(res.error().message(), "the agent did not complete"));
    } else if (res->OK) {
      out = mcp::TextResult(localAnswerText(res->Result));
    } else {
      out = mcp::ErrorResult(firstNonBlank(res->Error, "the agent did not complete"));
    }
    sink.Write(mcp::MarshalResponse(mcp::NewResult(id, mcp::ToJson(out))) + "\n");
  });
}

}  // namespace qelconsole
