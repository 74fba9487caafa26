/*
 * Translates between chat-completion messages and agent runs. On the way in, ParseModelRef reads
 * what to run and RunInput turns the messages into the run's input; on the way out, AnswerText
 * finds the text in a run's result and BuildResponse wraps it whole. A streamed reply starts with
 * FirstChunk, continues with BuildChunk and ends with ClosingChunks, each chunk being framed by
 * ChunkEvent.
 */
#include "openaicompat/openaicompat.h"

#include <chrono>

#include "base/text.h"

namespace openaicompat {

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string normalRole(std::string_view role) { return base::ToLower(base::TrimSpaceView(role)); }

}  // namespace

std::string Message::TextContent() const {
  if (Content.empty()) return "";
  // The content was kept as compact JSON text; a text that does not parse
  // (a record filled by hand) has no text to give.
  auto v = base::Parse(Content);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Only parts with a string under "text" count, joined by newlines: "a", an image and "b" give a
  // and b on two lines.
  if (v->is_array()) {
    std::string out;
    for (const auto& part : *v) {
      if (!part.is_object()) continue;
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      if (!out.empty()) out += "\n";
      out += text->get<std::string>();
    }
    return out;
  }
  return base::Marshal(*v);
}

Message TextMessage(std::string role, std::string_view text) {
  Message m;
  m.Role = std::move(role);
  // Marshalling stores the text with its JSON quotes, the form TextContent parses back; plain
  // words put here unquoted would not parse and would read as empty.
  m.Content = base::Marshal(base::Json(std::string(text)));
  return m;
}

base::Result<ModelRef> ParseModelRef(std::string_view model) {
  std::string_view trimmed = base::TrimSpaceView(model);
  if (trimmed.empty())
    return base::Fail(base::Error::New("model is required: name the agent to run (its owner/name or id)"));
  constexpr std::string_view kFlow = "flow:";
  if (base::HasPrefix(trimmed, kFlow)) {
    // Trimmed again after the prefix, so "flow: triage" names triage, and "flow:" alone is an
    // error.
    std::string_view rest = base::TrimSpaceView(trimmed.substr(kFlow.size()));
    if (rest.empty()) return base::Fail(base::Errorf("model {} names no flow", base::Quote(model)));
    return ModelRef{std::string(rest), true};
  }
  return ModelRef{std::string(trimmed), false};
}

base::Json RunInput(const std::vector<Message>& messages) {
  base::Json list = base::Json::array();
  std::string last_user;
  std::vector<std::string> system;
  for (const Message& m : messages) {
    std::string role = normalRole(m.Role);
    std::string text = m.TextContent();
    // These copies must come before text is moved into the list. A later user message replaces an
    // earlier one, while system texts gather in order and also stay in the list.
    if (role == "user" && !text.empty()) last_user = text;
    if (role == "system" && !text.empty()) system.push_back(text);
    list.push_back({{"role", std::move(role)}, {"content", std::move(text)}});
  }
  base::Json in = base::Json::object();
  in["messages"] = std::move(list);
  in["message"] = std::move(last_user);
  if (!system.empty()) in["system_prompt"] = base::Join(system, "\n\n");
  return in;
}

std::string AnswerText(const base::Json& result) {
  if (!result.is_object() || result.empty()) return "";
  // The order is the precedence: with both text and summary present, text wins. A blank or
  // non-string value passes the turn to the next key.
  for (const char* key : {"answer", "completion", "text", "output", "message", "summary"}) {
    auto it = result.find(key);
    if (it != result.end() && it->is_string() && !base::IsBlank(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  // The nested object is searched by the same rules, so {"result":{"answer":"hi"}} gives hi. An
  // empty one yields no text, and the JSON of the whole outer object is returned instead.
  if (auto it = result.find("result"); it != result.end() && it->is_object()) {
    if (std::string inner = AnswerText(*it); !inner.empty()) return inner;
  }
  return base::Marshal(result);
}

std::string AnswerText(const std::optional<base::Json>& result) { return result ? AnswerText(*result) : ""; }

// Derived from the run alone, so the chunks of one stream share the same id.
std::string CompletionID(std::string_view runID) { return "chatcmpl-" + std::string(runID); }

Response BuildResponse(std::string_view model, std::string_view runID, std::string_view answer,
                       std::optional<Metadata> metadata, std::string_view finishReason) {
  Response r;
  r.ID = CompletionID(runID);
  r.Object = "chat.completion";
  r.Created = unixNow();
  r.Model = std::string(model);
  Choice c;
  c.Message = TextMessage("assistant", answer);
  c.FinishReason = finishReason.empty() ? "stop" : std::string(finishReason);
  r.Choices.push_back(std::move(c));
  r.OrvelStore = std::move(metadata);
  return r;
}

Chunk BuildChunk(std::string_view model, std::string_view runID, std::string_view content,
                 std::optional<std::string> finishReason, std::optional<Metadata> metadata) {
  Chunk c;
  c.ID = CompletionID(runID);
  c.Object = "chat.completion.chunk";
  c.Created = unixNow();
  c.Model = std::string(model);
  ChunkChoice choice;
  choice.Delta.Content = std::string(content);
  choice.FinishReason = std::move(finishReason);
  c.Choices.push_back(std::move(choice));
  c.OrvelStore = std::move(metadata);
  return c;
}

Chunk FirstChunk(std::string_view model, std::string_view runID, std::optional<Metadata> metadata) {
  Chunk c = BuildChunk(model, runID, "", std::nullopt, std::move(metadata));
  // BuildChunk adds exactly one choice, so index 0 exists.
  c.Choices[0].Delta.Role = "assistant";
  return c;
}

std::vector<Chunk> ClosingChunks(std::string_view model, std::string_view runID, Metadata metadata, bool succeeded,
                                 bool tokensSent, std::string_view answer, std::string_view failure) {
  std::vector<Chunk> out;
  // The answer is sent whole only if nothing was streamed before; otherwise the reader would get
  // it twice.
  if (succeeded && !tokensSent && !answer.empty()) out.push_back(BuildChunk(model, runID, answer, std::nullopt, {}));
  if (!succeeded) {
    // A failure is told as ordinary content; with a blank cause it reads [agent failed: unknown
    // error].
    std::string why = base::IsBlank(failure) ? "unknown error" : std::string(failure);
    out.push_back(BuildChunk(model, runID, "\n[agent failed: " + why + "]", std::nullopt, {}));
  }
  metadata.Status = succeeded ? "succeeded" : "failed";
  // Goes last: of these chunks it alone carries a finish reason and the metadata, whose Status was
  // set just above.
  out.push_back(BuildChunk(model, runID, "", succeeded ? "stop" : "length", std::move(metadata)));
  return out;
}

// JSON escapes newlines inside strings, so compact JSON fits on one data line, and the blank line
// after it ends the event.
std::string ChunkEvent(const Chunk& chunk) { return "data: " + base::Marshal(ToJson(chunk)) + "\n\n"; }

ErrorResponse NewError(std::string_view message, std::string_view type, std::string_view param, std::string_view code) {
  ErrorResponse e;
  e.Error.Message = std::string(message);
  e.Error.Type = std::string(type);
  e.Error.Param = std::string(param);
  e.Error.Code = std::string(code);
  return e;
}

}  // namespace openaicompat
