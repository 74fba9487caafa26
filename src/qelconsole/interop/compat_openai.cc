// "/v1/compat/openai/chat/completions": an installed agent run as a model
// by any local client of the OpenAI chat-completions API. The request's
// "model" names the agent, its messages become the agent's inputs, and the
// answer comes back as one assistant message, whole or as a stream of
// server-sent chunks. The run uses the request's context and is not
// tracked by the run store; memory agents' exchanges go to the chat
// history under the key the chat page uses (or one per "user").
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/text.h"
#include "openaicompat/openaicompat.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/history.h"
#include "qelconsole/interop/interop.h"
#include "qelconsole/interop/interop_internal.h"

namespace qelconsole {

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kModelNotFound = "model_not_found";

// What a request's event callback and its handler share.
struct compatTokens {
  std::mutex mu;
  std::string text;       // the token events' texts
  bool streamed = false;  // a token chunk was sent
};

}  // namespace

void writeCompatError(httpserver::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                      std::string_view code, std::string_view param) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::Marshal(openaicompat::ToJson(openaicompat::NewError(message, type, param, code))) + "\n");
}

void interop::openAICompletions(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                                httpserver::Request& r) {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    return writeCompatError(w, 405, "method not allowed, use POST", kInvalidRequest, "", "");
  }
  if (!jsonRequest(r)) {
    return writeCompatError(w, 415, "the request body must be JSON (Content-Type: application/json)", kInvalidRequest,
                            "", "");
  }
  if (auto status = readInteropBody(r)) return writeCompatError(w, *status, kNotParsed, kInvalidRequest, "", "");
  auto req = openaicompat::DecodeRequest(r.body);
  if (!req) return writeCompatError(w, 400, kNotParsed, kInvalidRequest, "", "");
  if (req->Messages.empty()) {
    return writeCompatError(w, 400, "messages must contain at least one message", kInvalidRequest, "", "messages");
  }
  auto ref = openaicompat::ParseModelRef(req->Model);
  if (!ref) return writeCompatError(w, 400, ref.error().message(), kInvalidRequest, kModelNotFound, "model");
  if (ref->Flow) {
    return writeCompatError(w, 400, "flows are not available through the OpenAI-compatible endpoint yet",
                            kInvalidRequest, kModelNotFound, "model");
  }
  auto agent = rt->runDeps->Resolve(ref->Ref);
  if (!agent) {
    return writeCompatError(w, 404,
                            fmt::format("model {} is not an agent installed on this machine", base::Quote(req->Model)),
                            kInvalidRequest, kModelNotFound, "model");
  }
  const std::string& agentID = agent->Manifest.AgentID;
  // The chat page's key for the agent, so that both share one thread;
  // one thread per caller's "user".
  std::string key = agentID;
  if (std::string user = base::TrimSpace(req->User); !user.empty()) key += "#" + user;
  const manifest::Manifest* spec = agent->Spec ? &*agent->Spec : nullptr;

  qel::RunOptions opts;
  opts.Inputs = openaicompat::RunInput(req->Messages);
  if (rt->history) opts.History = rt->history->historyFor(key, spec);
  if (req->Stream) return streamCompatRun(rt, w, r, key, *req, *agent, std::move(opts));

  auto tokens = std::make_shared<compatTokens>();
  opts.OnEvent = [tokens](const qel::Event& ev) {
    if (ev.Kind != "token" || ev.Text.empty()) return;
    std::lock_guard<std::mutex> lock(tokens->mu);
    tokens->text += ev.Text;
  };
  auto res = runInteropAgent(*rt->runDeps, r.ctx, agentID, opts);
  // A client that has gone hears nothing, and its exchange is not kept.
  if (r.ctx.Done()) return;
  if (!res || !res->OK) {
    // The agent has run: a client that retries server errors would run it
    // again (and again) for the same failure.
    w.header().Set("x-should-retry", "false");
    return writeCompatError(w, 502, interopRunFailure(*rt->hostDeps, res, "the agent did not complete"), kServerError,
                            "agent_failed", "");
  }
  std::string answer = openaicompat::AnswerText(res->Result);
  if (answer.empty()) {
    std::lock_guard<std::mutex> lock(tokens->mu);
    answer = tokens->text;
  }
  recordCompatExchange(rt, key, answer, spec, *req);
  openaicompat::Metadata meta;
  meta.RunID = agentID;
  meta.Agent = ref->Ref;
  meta.Status = "succeeded";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(openaicompat::ToJson(openaicompat::BuildResponse(req->Model, agentID, answer, meta, "stop"))) +
          "\n");
}

void streamCompatRun(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                     const std::string& key, const openaicompat::Request& req, const qel::InstalledAgent& agent,
                     qel::RunOptions opts) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // The stream runs on the connection's task once the headers are out; it
  // holds copies of what it needs from the request.
  w.Stream([rt, ctx = r.ctx, key, req, agentID = agent.Manifest.AgentID, spec = agent.Spec,
            opts = std::move(opts)](httpserver::StreamSink& sink) mutable {
    // The request's context ends when the client leaves, and so does the
    // run; a chunk that cannot be written ends it too. The sink is used by
    // one task at a time: the run's event callback, then this task once
    // the run has returned.
    auto [runCtx, cancel] = base::WithCancel(ctx);
    base::ScopedCancel release(cancel);
    std::mutex sinkMu;
    auto send = [&sink, &sinkMu, cancel](std::string_view event) {
      std::lock_guard<std::mutex> lock(sinkMu);
      if (!sink.Write(event)) cancel();
    };
    openaicompat::Metadata meta;
    meta.RunID = agentID;
    meta.Agent = req.Model;  // as sent, blanks and all
    send(openaicompat::ChunkEvent(openaicompat::FirstChunk(req.Model, agentID, meta)));

    auto tokens = std::make_shared<compatTokens>();
    opts.OnEvent = [tokens, &send, &req, &agentID](const qel::Event& ev) {
      if (ev.Kind != "token" || ev.Text.empty()) return;
      {
        std::lock_guard<std::mutex> lock(tokens->mu);
        tokens->text += ev.Text;
        tokens->streamed = true;
      }
      send(openaicompat::ChunkEvent(openaicompat::BuildChunk(req.Model, agentID, ev.Text, std::nullopt, std::nullopt)));
    };
    auto res = runInteropAgent(*rt->runDeps, runCtx, agentID, opts);
    if (runCtx.Done()) return;  // the client has gone
    bool succeeded = res && res->OK;
    std::string answer = succeeded ? openaicompat::AnswerText(res->Result) : "";
    std::string failure = succeeded ? "" : interopRunFailure(*rt->hostDeps, res, "unknown error");
    bool streamed;
    std::string tokenText;
    {
      std::lock_guard<std::mutex> lock(tokens->mu);
      streamed = tokens->streamed;
      tokenText = tokens->text;
    }
    for (const auto& chunk :
         openaicompat::ClosingChunks(req.Model, agentID, meta, succeeded, streamed, answer, failure)) {
      send(openaicompat::ChunkEvent(chunk));
    }
    send(openaicompat::kDoneEvent);
    if (succeeded && !runCtx.Done())
      recordCompatExchange(rt, key, answer.empty() ? tokenText : answer, spec ? &*spec : nullptr, req);
  });
}

void recordCompatExchange(const std::shared_ptr<Runtime>& rt, const std::string& key, const std::string& answer,
                          const manifest::Manifest* m, const openaicompat::Request& req) {
  if (!rt->history || m == nullptr || !m->WantsMemory()) return;
  std::string prompt;
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it) {
    if (base::EqualFold(base::TrimSpaceView(it->Role), "user")) {
      prompt = it->TextContent();
      break;
    }
  }
  // The caller has its answer; a failure to keep it is logged by record.
  (void)rt->history->record(key, prompt, answer, "");
}

}  // namespace qelconsole
