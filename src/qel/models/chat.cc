// The streamed chat completion: one POST, the event stream read line by
// line as it arrives, text handed on piece by piece and tool calls
// assembled by index.
#include "qel/models/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>

#include "base/record.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "qel/models/models_internal.h"
#include "qel/vault/keyshape.h"
#include "qellog/qellog.h"

namespace qel {

namespace {

using internal::varOf;

constexpr std::string_view kDefaultChatModel = "gpt-4o-mini";
// The longest line of the event stream.
constexpr size_t kMaxLineBytes = 1048576;
// What a tool call being assembled counts against the answer's cap for
// itself, beside its id, name and arguments.
constexpr size_t kCallCost = 64;

const base::Error errNoChatModel = base::Error::New(
    "no chat model configured — in your Vault, either add a cloud key whose provider matches it (an OpenAI key saved "
    "as \"openai\", a Groq key as \"groq\") or register a local model endpoint, with purpose \"chat\" or \"any\"");
const base::Error errLineTooLong = base::Error::New("an event stream line is longer than 1048576 bytes");

// "4 MiB", or the bytes when the size is not a whole number of MiB.
std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = 1048576;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// The decoding shape of one event's data. Only the fields read are here;
// a payload whose fields have other types is skipped whole.
struct deltaFunction {
  std::string name;
  std::string arguments;
};
struct deltaToolCall {
  int64_t index = 0;
  std::string id;
  std::string type;
  deltaFunction function;
};
struct chunkDelta {
  std::string content;
  std::vector<deltaToolCall> tool_calls;
};
struct chunkChoice {
  chunkDelta delta;
  std::string finish_reason;
};
struct chunkError {
  std::string message;
};
struct streamChunk {
  std::vector<chunkChoice> choices;
  std::optional<chunkError> error;
};

template <typename V, typename R>
void visitDeltaFunction(V& v, R& r) {
  v("name", r.name);
  v("arguments", r.arguments);
}
template <typename V, typename R>
void visitDeltaToolCall(V& v, R& r) {
  v("index", r.index);
  v("id", r.id);
  v("type", r.type);
  v("function", r.function);
}
template <typename V, typename R>
void visitChunkDelta(V& v, R& r) {
  v("content", r.content);
  v("tool_calls", r.tool_calls);
}
template <typename V, typename R>
void visitChunkChoice(V& v, R& r) {
  v("delta", r.delta);
  v("finish_reason", r.finish_reason);
}
template <typename V, typename R>
void visitChunkError(V& v, R& r) {
  v("message", r.message);
}
template <typename V, typename R>
void visitStreamChunk(V& v, R& r) {
  v("choices", r.choices);
  v("error", r.error);
}

BASE_JSON_RECORD(deltaFunction, visitDeltaFunction)
BASE_JSON_RECORD(deltaToolCall, visitDeltaToolCall)
BASE_JSON_RECORD(chunkDelta, visitChunkDelta)
BASE_JSON_RECORD(chunkChoice, visitChunkChoice)
BASE_JSON_RECORD(chunkError, visitChunkError)
BASE_JSON_RECORD(streamChunk, visitStreamChunk)

// A tool call being assembled.
struct partialCall {
  std::string id;
  std::string name;
  std::string args;
};

// Reads the event stream from the pieces the client hands over.
class streamReader {
 public:
  streamReader(const TokenFunc& on_token, size_t max_answer) : on_token_(on_token), max_answer_(max_answer) {}

  // Takes one piece of the body; false ends the reading.
  bool feed(std::string_view piece) {
    size_t from = pending_.size();
    pending_.append(piece);
    size_t start = 0;
    for (;;) {
      size_t nl = pending_.find('\n', from);
      if (nl == std::string::npos) break;
      if (!line(std::string_view(pending_).substr(start, nl - start))) {
        pending_.clear();
        return false;
      }
      start = from = nl + 1;
    }
    pending_.erase(0, start);
    // An unfinished line may already hold the carriage return before its
    // line feed.
    if (pending_.size() > kMaxLineBytes + 1) return tooLong();
    return true;
  }

  // The end of the body: a last line without a line feed still counts.
  void finish() {
    if (stopped_ || pending_.empty()) return;
    std::string last = std::move(pending_);
    pending_.clear();
    if (last.size() > kMaxLineBytes) {
      tooLong();
      return;
    }
    (void)line(last);
  }

  const base::Error& failure() const { return failure_; }

  // The model said it had finished: "[DONE]" or a finish_reason arrived.
  bool finished() const { return finished_; }

  // Marks the answer as cut short: the mark ends its text (and reaches the
  // callback), and the calls it had begun are dropped.
  void markCutOff() {
    std::string piece = content_.empty() ? std::string(kAnswerCutOff) : "\n\n" + std::string(kAnswerCutOff);
    content_ += piece;
    if (on_token_) on_token_(piece);
    calls_.clear();
    order_.clear();
  }

  ChatMessage result() const {
    ChatMessage m;
    m.Role = "assistant";
    m.Content = content_;
    for (int64_t index : order_) {
      const partialCall& p = calls_.at(index);
      if (p.name.empty()) continue;
      m.ToolCalls.push_back(
          ToolCall{p.id.empty() ? fmt::format("call_{}", index) : p.id, "function", {p.name, p.args}});
    }
    return m;
  }

 private:
  bool tooLarge() {
    failure_ = base::Wrapf(ErrAnswerTooLarge, "the model's answer passed {}, so it was stopped and not used",
                           sizeText(max_answer_));
    stopped_ = true;
    return false;
  }

  bool tooLong() {
    failure_ = base::Wrap(errLineTooLong, "read model stream");
    stopped_ = true;
    return false;
  }

  // One line; false ends the reading.
  bool line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLineBytes) return tooLong();
    std::string_view text = base::TrimSpaceView(raw);
    if (text.empty() || text.front() == ':') return true;
    if (!base::HasPrefix(text, "data:")) return true;
    std::string_view payload = base::TrimSpaceView(text.substr(5));
    if (payload == "[DONE]") {
      stopped_ = finished_ = true;
      return false;
    }
    auto doc = base::ParseOrdered(payload);
    if (!doc) return true;
    streamChunk chunk;
    if (!decodeJSON(*doc, chunk)) return true;
    if (chunk.error && !chunk.error->message.empty()) {
      failure_ = base::Errorf("model endpoint error: {}", chunk.error->message);
      stopped_ = true;
      return false;
    }
    for (const auto& choice : chunk.choices) {
      if (!choice.finish_reason.empty()) finished_ = true;
      size_t more = choice.delta.content.size();
      for (const auto& d : choice.delta.tool_calls) {
        more += d.id.size() + d.function.name.size() + d.function.arguments.size();
        // A call met for the first time is kept whatever it holds.
        if (!calls_.contains(d.index)) more += kCallCost;
      }
      if (more > max_answer_ - std::min(gathered_, max_answer_)) return tooLarge();
      gathered_ += more;
      if (!choice.delta.content.empty()) {
        content_ += choice.delta.content;
        if (on_token_) on_token_(choice.delta.content);
      }
      for (const auto& d : choice.delta.tool_calls) {
        auto [it, added] = calls_.try_emplace(d.index);
        if (added) order_.push_back(d.index);
        if (!d.id.empty()) it->second.id = d.id;
        if (!d.function.name.empty()) it->second.name = d.function.name;
        it->second.args += d.function.arguments;
      }
    }
    return true;
  }

  const TokenFunc& on_token_;
  const size_t max_answer_;
  size_t gathered_ = 0;  // answer text, tool names and arguments so far
  std::string pending_;
  bool stopped_ = false;
  bool finished_ = false;
  base::Error failure_;
  std::string content_;
  std::map<int64_t, partialCall> calls_;
  std::vector<int64_t> order_;
};

}  // namespace

const base::Error ErrAnswerTooLarge = base::Error::New("model answer too large");

base::Result<ChatMessage> StreamChatCompletion(const base::Context& ctx, const std::map<std::string, std::string>& vars,
                                               const std::string& model, const std::vector<ChatMessage>& messages,
                                               const TokenFunc& on_token, const std::vector<ToolDef>& tools,
                                               const ChatStreamLimits& limits) {
  const std::string base_url = base::TrimRight(varOf(vars, "OPENAI_BASE_URL"), '/');
  if (base_url.empty()) return base::Fail(errNoChatModel);
  const std::string chosen =
      !base::IsBlank(model) ? model : internal::varOr(vars, "ORVEL_MASTER_CHAT_MODEL", kDefaultChatModel);
  const std::string key = varOf(vars, "OPENAI_API_KEY");
  // The address as logs and advice show it: never with user:password.
  const std::string shown = httpclient::StripUserinfo(base_url);

  std::string body;
  try {
    base::OrderedJson doc = base::OrderedJson::object();
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& m : messages) list.push_back(ToJson(m));
    doc["messages"] = std::move(list);
    doc["model"] = chosen;
    doc["stream"] = true;
    if (!tools.empty()) {
      base::OrderedJson defs = base::OrderedJson::array();
      for (const auto& t : tools) defs.push_back(ToJson(t));
      doc["tools"] = std::move(defs);
    }
    body = base::Marshal(doc);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("encode chat request: {}", e.what()));
  }

  httpclient::Request req;
  req.method = "POST";
  req.url = base_url + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.body = std::move(body);
  // The key travels in a header: a redirect could hand it to another host.
  req.redirects = httpclient::RedirectPolicy::None();
  req.max_error_body = internal::kErrorBodyBytes;
  req.idle_timeout = limits.idle;
  streamReader reader(on_token, limits.max_answer_bytes);
  req.on_data = [&reader](std::string_view piece) { return reader.feed(piece); };

  qellog::Printf("llm: POST {}/chat/completions model={} messages={} tools={} key={}", shown, chosen, messages.size(),
                 tools.size(), keyFingerprint(key));
  auto resp = httpclient::Do(ctx, req);
  if (!resp && resp.error().Is(httpclient::ErrIdle)) {
    qellog::Printf("llm: {}", resp.error().message());
    return base::Fail(base::Wrapf(resp.error(), "the model sent nothing for {}, so its answer was given up",
                                  base::FormatDuration(limits.idle)));
  }
  if (!resp) {
    const base::Error& err = resp.error();
    if (!httpclient::InBody(err)) {
      qellog::Printf("llm: transport error: {}", err.message());
    } else if (const auto* info = err.As<httpclient::TransferError>(); info && info->status / 100 == 2) {
      qellog::Printf("llm: HTTP {}, streaming", info->status);
    }
    return base::Fail(internal::replyFailure(err, "read model stream"));
  }
  const int status = resp->status;
  if (status < 200 || status > 299) {
    std::string text = base::TrimSpace(resp->body);
    qellog::Printf("llm: HTTP {} from {}: {}", status, shown, text);
    std::string hint = endpointErrorHint(status, shown, key);
    if (!hint.empty()) {
      qellog::Printf("llm: hint: {}", hint);
      return base::Fail(base::Errorf("{}\n\n{}", internal::statusError(status, text).message(), hint));
    }
    return base::Fail(internal::statusError(status, text));
  }
  qellog::Printf("llm: HTTP {}, streaming", status);
  reader.finish();
  if (reader.failure()) return base::Fail(reader.failure());
  if (!reader.finished()) {
    qellog::Printf("llm: the stream ended without [DONE] or a finish_reason");
    reader.markCutOff();
  }
  return reader.result();
}

}  // namespace qel
