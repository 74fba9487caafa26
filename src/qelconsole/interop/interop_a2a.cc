// The A2A endpoints: GET "/.well-known/agent-card.json", the card that
// lists every runnable installed agent as a skill, and POST
// "/v1/interop/a2a/{id}/message", which runs the agent {id} on one message
// and answers with the finished task: bare, for a body of the message
// parameters, or as the result of a JSON-RPC "message/send". There is no task store: every reply
// is a task that has ended. A run uses the request's context and is not
// tracked by the run store.
#include "adapters/a2a/a2a.h"
#include "adapters/mcp/export.h"
#include "base/json.h"
#include "base/text.h"
#include "openaicompat/openaicompat.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/interop/interop.h"
#include "qelconsole/interop/interop_internal.h"

namespace qelconsole {

namespace {

namespace mcp = adapters::mcp;

void writeTask(httpserver::ResponseWriter& w, const adapters::a2a::Task& task) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(adapters::a2a::ToJson(task)) + "\n");
}

// A body that is a JSON-RPC request: an object with a "jsonrpc" member.
// nullopt for any other body; an inner nullopt for an envelope that does
// not decode.
std::optional<std::optional<mcp::Request>> rpcEnvelope(std::string_view body) {
  auto doc = base::ParseFirstOrdered(body);
  if (!doc || !doc->is_object() || !doc->contains("jsonrpc")) return std::nullopt;
  auto req = mcp::DecodeRequest(body);
  if (!req) return std::optional<mcp::Request>();
  return std::optional<mcp::Request>(std::move(*req));
}

// One message sent to the agent `ref`: the finished task, or why there
// is none (the status of the bare form).
struct sent {
  std::optional<adapters::a2a::Task> task;
  int status = 0;
  std::string refusal;
};

sent sendMessage(const Runtime& rt, const base::Context& ctx, const std::string& ref,
                 const adapters::a2a::SendMessageRequest& req) {
  if (base::IsBlank(req.Message.TextContent())) return {std::nullopt, 400, "message.parts must contain text"};
  auto agent = rt.runDeps->Resolve(ref);
  if (!agent) return {std::nullopt, 404, "no agent installed on this machine matches " + ref};
  const std::string& agentID = agent->Manifest.AgentID;
  adapters::a2a::Task task = adapters::a2a::NewTaskFor(agentID, req.Message);
  base::Json meta = {{"agent_id", agentID}, {"local", true}};
  qel::RunOptions opts;
  opts.Inputs = adapters::a2a::RunInputFromMessage(req.Message);
  // The run ends when the client leaves (the request's context ends).
  auto res = runInteropAgent(*rt.runDeps, ctx, *agent, opts);
  if (!res || !res->OK) {
    return {adapters::a2a::FailTask(task, interopRunFailure(*rt.hostDeps, res, kDidNotComplete), meta)};
  }
  // The answer by the rule of the chat-completions endpoint.
  return {adapters::a2a::CompleteTask(task, openaicompat::AnswerText(res->Result), meta)};
}

}  // namespace

void interop::a2aCard(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "GET") {
    w.header().Set("Allow", "GET");
    return httpserver::Error(w, "method not allowed", 405);
  }
  auto installed = rt->runDeps->ListInstalled();
  if (!installed) return httpserver::Error(w, "could not read your installs", 500);
  std::vector<adapters::a2a::AgentSkill> skills;
  for (const auto& a : *installed) {
    // A shared agent whose access was removed or whose notice is pending
    // cannot run: it is not offered.
    if (!a.Manifest.RunBlock()) continue;
    skills.push_back(adapters::a2a::LocalSkill(a.Manifest.AgentID, a.Manifest.Ref));
  }
  // The Host header names the card's address only when it is a loopback
  // name with a port; anything else gets the address the request came in
  // on.
  std::string host = adapters::a2a::CardHost(r.host, listenAddressOf(r));
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(adapters::a2a::MarshalCard(adapters::a2a::LocalCard(host, std::move(skills))));
}

void interop::a2aMessage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    return httpserver::Error(w, "method not allowed", 405);
  }
  if (!jsonRequest(r)) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(415);
    return w.Write(mcp::MarshalResponse(mcp::NewError(
                       "", mcp::kInvalidRequest, "the request body must be JSON (Content-Type: application/json)")) +
                   "\n");
  }
  if (auto status = readInteropBody(r)) return httpserver::Error(w, kNotParsed, *status);
  std::string ref = base::TrimSpace(r.PathValue("id"));
  // A JSON-RPC request ("message/send", the message under "params"), as
  // protocol clients send it, is answered in JSON-RPC; the bare
  // parameters are answered with the task itself.
  if (auto env = rpcEnvelope(r.body)) {
    auto reply = [&](mcp::Response res) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(mcp::MarshalResponse(res) + "\n");
    };
    if (!*env) return reply(mcp::NewError("", mcp::kParseError, kNotParsed));
    const mcp::Request& call = **env;
    if (call.Method != "message/send") {
      return reply(mcp::NewError(call.ID, mcp::kMethodNotFound,
                                 base::Quote(call.Method) + " is not supported; this endpoint answers message/send"));
    }
    auto req = adapters::a2a::DecodeSendMessageRequest(call.Params);
    if (!req) return reply(mcp::NewError(call.ID, mcp::kInvalidParams, "params must hold a message"));
    auto out = sendMessage(*rt, r.ctx, ref, *req);
    if (!out.task) return reply(mcp::NewError(call.ID, mcp::kInvalidParams, out.refusal));
    return reply(mcp::NewResult(call.ID, adapters::a2a::ToJson(*out.task)));
  }
  auto req = adapters::a2a::DecodeSendMessageRequest(r.body);
  if (!req) return httpserver::Error(w, kNotParsed, 400);
  auto out = sendMessage(*rt, r.ctx, ref, *req);
  if (!out.task) return httpserver::Error(w, out.refusal, out.status);
  writeTask(w, *out.task);
}

}  // namespace qelconsole
