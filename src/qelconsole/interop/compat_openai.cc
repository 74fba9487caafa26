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
#include <system_error>
#include <vector>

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
  auto res = runInteropAgent(*rt->runDeps, r.ctx, *agent, opts);
  // The request's context also ends when the server stops while the
  // client still waits: it is told, as of any run that did not complete.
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
  // The exchange of a client that has gone is not kept.
  if (!r.ctx.Done()) recordCompatExchange(rt, key, answer, spec, *req);
  openaicompat::Metadata meta;
  meta.RunID = agentID;
  meta.Agent = ref->Ref;
  meta.Status = "succeeded";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(openaicompat::ToJson(openaicompat::BuildResponse(req->Model, agentID, answer, meta, "stop"))) +
          "\n");
}

namespace {

// The chunks of one streamed answer, each a chunk of its own on the wire:
// pushed by the run (a task of the console) and sent by the server's
// writers, so that a client that reads slowly never holds up the agent.
// When the stream ends for any reason (the client left or stopped
// reading, the server shuts down), the run is cancelled.
class compatStream final : public httpserver::FollowedStream {
 public:
  // `start` begins the run once the answer's head has gone out; false when
  // it could not.
  explicit compatStream(std::function<bool(const std::shared_ptr<compatStream>&)> start) : start_(std::move(start)) {}

  void push(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back(std::make_shared<const std::string>(std::move(event)));
    if (wake_) wake_();
  }
  // The run's own closing chunks, at once: the farewell is not said
  // after them.
  void pushClosing(std::vector<std::string> events) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : events) chunks_.push_back(std::make_shared<const std::string>(std::move(e)));
    closing_ = true;
    if (wake_) wake_();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    if (wake_) wake_();
  }
  // What the client is told when the server stops before the run has
  // ended.
  void farewellWith(std::vector<std::string> events) {
    std::lock_guard<std::mutex> lock(mu_);
    farewell_ = std::move(events);
  }
  // Whether the stream has ended (nothing pushed is sent any more).
  bool gone() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gone_;
  }
  // Ends the run when the stream ends.
  void cancelWith(base::CancelFunc cancel) {
    bool gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = cancel;
      gone = gone_;
    }
    if (gone) cancel();
  }

  void Joined(std::function<void()> wake) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wake_ = std::move(wake);
    }
    auto self = self_.lock();
    if (!self || !start_(self)) end();
    start_ = nullptr;
  }
  Step Next(Clock::time_point) override {
    std::lock_guard<std::mutex> lock(mu_);
    Step s;
    s.pieces = std::move(chunks_);
    chunks_.clear();
    s.apart = true;
    s.end = ended_;
    return s;
  }
  // What was pushed and not sent yet, and, unless the run's own closing
  // chunks are among it, the farewell.
  std::vector<std::string> Farewell() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : chunks_) out.push_back(*c);
    chunks_.clear();
    if (!closing_) out.insert(out.end(), farewell_.begin(), farewell_.end());
    return out;
  }
  void Ended() override {
    base::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
      wake_ = nullptr;
      chunks_.clear();
      cancel = cancel_;
    }
    cancel();
  }

  std::weak_ptr<compatStream> self_;

 private:
  std::function<bool(const std::shared_ptr<compatStream>&)> start_;
  mutable std::mutex mu_;
  std::function<void()> wake_;
  std::vector<std::shared_ptr<const std::string>> chunks_;
  std::vector<std::string> farewell_;
  bool closing_ = false;  // the run's closing chunks were pushed
  bool ended_ = false;
  bool gone_ = false;
  base::CancelFunc cancel_;
};

}  // namespace

void streamCompatRun(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                     const std::string& key, const openaicompat::Request& req, const qel::InstalledAgent& agent,
                     qel::RunOptions opts) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // The run starts once the headers are out, as a task of the console; it
  // holds copies of what it needs from the request.
  auto body = [rt, ctx = r.ctx, key, req, agent, opts = std::move(opts)](const std::shared_ptr<compatStream>& out,
                                                                         const base::Context& group) mutable {
    const std::string& agentID = agent.Manifest.AgentID;
    const auto& spec = agent.Spec;
    // The request's context ends when the stream does (the client has
    // gone, or the server stops), and so does the run; so does closing
    // the console.
    auto [runCtx, cancel] = base::WithCancel(ctx);
    base::ScopedCancel release(cancel);
    out->cancelWith(cancel);
    uint64_t closing = group.OnDone([cancel] { cancel(); });
    struct unhook {
      const base::Context& group;
      uint64_t id;
      ~unhook() { group.RemoveOnDone(id); }
    } unhooked{group, closing};
    openaicompat::Metadata meta;
    meta.RunID = agentID;
    meta.Agent = req.Model;  // as sent, blanks and all

    auto tokens = std::make_shared<compatTokens>();
    opts.OnEvent = [tokens, out, &req, &agentID](const qel::Event& ev) {
      if (ev.Kind != "token" || ev.Text.empty()) return;
      {
        std::lock_guard<std::mutex> lock(tokens->mu);
        tokens->text += ev.Text;
        tokens->streamed = true;
      }
      out->push(
          openaicompat::ChunkEvent(openaicompat::BuildChunk(req.Model, agentID, ev.Text, std::nullopt, std::nullopt)));
    };
    auto res = runInteropAgent(*rt->runDeps, runCtx, agent, opts);
    // A client that has gone hears nothing; a run that the server's stop
    // (or the console's closing) ended is told as failed.
    if (out->gone()) return out->end();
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
    std::vector<std::string> last;
    for (const auto& chunk :
         openaicompat::ClosingChunks(req.Model, agentID, meta, succeeded, streamed, answer, failure)) {
      last.push_back(openaicompat::ChunkEvent(chunk));
    }
    last.push_back(std::string(openaicompat::kDoneEvent));
    out->pushClosing(std::move(last));
    // The exchange is kept before the answer ends, so that a caller that
    // sends its next message as soon as this answer is whole finds it.
    if (succeeded && !runCtx.Done())
      recordCompatExchange(rt, key, answer.empty() ? tokenText : answer, spec ? &*spec : nullptr, req);
    out->end();
  };
  auto tasks = rt->tasks;
  auto stream = std::make_shared<compatStream>(
      [tasks, body = std::make_shared<decltype(body)>(std::move(body))](const std::shared_ptr<compatStream>& out) {
        try {
          return tasks->Spawn([body, out](const base::Context& group) { (*body)(out, group); });
        } catch (const std::system_error&) {
          return false;
        }
      });
  stream->self_ = stream;
  openaicompat::Metadata meta;
  meta.RunID = agent.Manifest.AgentID;
  meta.Agent = req.Model;
  stream->push(openaicompat::ChunkEvent(openaicompat::FirstChunk(req.Model, meta.RunID, meta)));
  // A server that stops ends the run: the client hears that it failed, as
  // of any run that did not complete.
  std::vector<std::string> farewell;
  for (const auto& chunk : openaicompat::ClosingChunks(req.Model, meta.RunID, meta, false, false, "",
                                                       "the console stopped before the agent finished")) {
    farewell.push_back(openaicompat::ChunkEvent(chunk));
  }
  farewell.push_back(std::string(openaicompat::kDoneEvent));
  stream->farewellWith(std::move(farewell));
  w.Follow(stream);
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
