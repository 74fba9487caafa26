// The A2A endpoints: GET "/.well-known/agent-card.json", the card that
// lists every runnable installed agent as a skill, and POST
// "/v1/interop/a2a/{id}/message", which runs the agent {id} on one message
// and answers with the finished task. There is no task store: every reply
// is a task that has ended. A run uses the request's context and is not
// tracked by the run store.
#include "adapters/a2a/a2a.h"
#include "base/text.h"
#include "openaicompat/openaicompat.h"
#include "qelconsole/console.h"
#include "qelconsole/interop.h"

namespace qelconsole {

namespace {

constexpr std::string_view kDidNotComplete = "the agent did not complete";

void writeTask(httpserver::ResponseWriter& w, const adapters::a2a::Task& task) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(adapters::a2a::ToJson(task)) + "\n");
}

}  // namespace

std::string listenAddressOf(const httpserver::Request& r) {
  if (r.local_addr.empty() || r.local_port <= 0) return "";
  std::string port = std::to_string(r.local_port);
  if (r.local_addr.find(':') != std::string::npos) return "[" + r.local_addr + "]:" + port;
  return r.local_addr + ":" + port;
}

void Server::a2aLoopbackCard(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "GET") {
    w.header().Set("Allow", "GET");
    return httpserver::Error(w, "method not allowed", 405);
  }
  auto installed = deps.ListInstalled();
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

void Server::a2aLoopbackMessage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    return httpserver::Error(w, "method not allowed", 405);
  }
  std::string ref = base::TrimSpace(r.PathValue("id"));
  if (r.body.size() > adapters::a2a::kMaxRequestBytes) {
    return httpserver::Error(w, "could not parse the request body as JSON", 400);
  }
  auto req = adapters::a2a::DecodeSendMessageRequest(r.body);
  if (!req) return httpserver::Error(w, "could not parse the request body as JSON", 400);
  if (base::IsBlank(req->Message.TextContent())) return httpserver::Error(w, "message.parts must contain text", 400);
  auto agent = deps.Resolve(ref);
  if (!agent) return httpserver::Error(w, "no agent installed on this machine matches " + ref, 404);
  const std::string& agentID = agent->Manifest.AgentID;
  adapters::a2a::Task task = adapters::a2a::NewTaskFor(agentID, req->Message);
  base::Json meta = {{"agent_id", agentID}, {"local", true}};

  qel::RunOptions opts;
  opts.Inputs = adapters::a2a::RunInputFromMessage(req->Message);
  auto res = runInteropAgent(deps, r.ctx, agentID, opts);
  if (!res || !res->OK) {
    std::string_view why = res ? std::string_view(res->Error) : std::string_view(res.error().message());
    return writeTask(w, adapters::a2a::FailTask(task, firstNonEmptyLocal({why, kDidNotComplete}), meta));
  }
  // The answer by the rule of the chat-completions endpoint.
  writeTask(w, adapters::a2a::CompleteTask(task, openaicompat::AnswerText(res->Result), meta));
}

}  // namespace qelconsole
