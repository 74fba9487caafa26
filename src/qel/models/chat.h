// Chat completions with tool calling against an OpenAI-compatible model
// endpoint: the message and tool records that the orchestrator and the
// console share, and the streamed call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qel {

// The function a tool call names and its arguments, a JSON document in a
// string exactly as the model produced it.
struct ToolCallFunc {
  std::string Name;       // "name"
  std::string Arguments;  // "arguments"

  bool operator==(const ToolCallFunc&) const = default;
};

// One call the assistant asks for; every key is always written.
struct ToolCall {
  std::string ID;         // "id"
  std::string Type;       // "type": "function"
  ToolCallFunc Function;  // "function"

  bool operator==(const ToolCall&) const = default;
};

// One message of a conversation, as sent and as returned. Keys in this
// order; all but "role" are left out when empty.
struct ChatMessage {
  std::string Role;                 // "role": "system", "user", "assistant" or "tool"
  std::string Content;              // "content"
  std::vector<ToolCall> ToolCalls;  // "tool_calls": calls the assistant asks for
  std::string ToolCallID;           // "tool_call_id": on a "tool" message, the call it answers
  std::string Name;                 // "name": on a "tool" message, the tool's name

  bool operator==(const ChatMessage&) const = default;
};

// A function offered to the model. Parameters is a JSON Schema object,
// written with its keys in sorted order.
struct ToolFuncDef {
  std::string Name;                      // "name"
  std::string Description;               // "description"
  std::optional<base::Json> Parameters;  // "parameters"
};

// A tool offered to the model.
struct ToolDef {
  std::string Type;      // "type": "function"
  ToolFuncDef Function;  // "function"
};

base::Status decodeJSON(const base::OrderedJson& v, ToolCall& out);
base::Status decodeJSON(const base::OrderedJson& v, ChatMessage& out);
base::OrderedJson ToJson(const ToolCall& in);
base::OrderedJson ToJson(const ChatMessage& in);
base::OrderedJson ToJson(const ToolDef& in);

// Receives each piece of answer text as it arrives.
using TokenFunc = std::function<void(std::string_view piece)>;

// How long a streamed answer may stay silent and how much of it is
// gathered. Tests pass small values.
struct ChatStreamLimits {
  // The longest wait for the reply's next byte, before the headers and
  // between pieces of the stream.
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // The most answer text and tool calls (ids, names, arguments and a
  // little for each call) gathered, in bytes.
  size_t max_answer_bytes = 4 * 1048576;
};

// Added to an answer whose stream ended with neither "[DONE]" nor a
// finish_reason: the model was stopped before it finished.
inline constexpr std::string_view kAnswerCutOff = "(the model's answer was cut off)";

// The answer grew past ChatStreamLimits::max_answer_bytes.
extern const base::Error ErrAnswerTooLarge;

// Makes one streamed call to `vars`' OPENAI_BASE_URL + "/chat/completions"
// with OPENAI_API_KEY as a bearer token, offering `tools` when there are
// any, and returns the assistant message with its text and its tool calls
// assembled (merged by index, in first-seen order). The model is `model`
// when it is not blank, else ORVEL_MASTER_CHAT_MODEL when that is not
// blank, else "gpt-4o-mini". `on_token` (may be empty) gets every piece of
// text on the calling thread before the next line is read.
//
// `ctx` bounds the whole call; `limits.idle` bounds each silence. Errors:
// no base URL (nothing is sent); the client's error unchanged when no
// reply arrived; "model endpoint returned HTTP %d: %s" (with a blank line
// and advice when the key looks filed under the wrong provider); "model
// endpoint error: %s" for an error object in the stream; "read model
// stream: %w" when reading the stream fails (a broken connection, the
// context ending, a line over 1 MiB); "the model sent nothing for %s, so
// its answer was given up" (wrapping httpclient::ErrIdle); "the model's
// answer passed %s, so it was stopped and not used" (wrapping
// ErrAnswerTooLarge).
//
// A stream that ends with neither "[DONE]" nor a finish_reason was cut
// short: its text gets kAnswerCutOff (after a blank line when there is
// text; also handed to `on_token`) and its tool calls, unfinished, are
// dropped, so that nothing acts on half an answer.
base::Result<ChatMessage> StreamChatCompletion(const base::Context& ctx, const std::map<std::string, std::string>& vars,
                                               const std::string& model, const std::vector<ChatMessage>& messages,
                                               const TokenFunc& on_token, const std::vector<ToolDef>& tools,
                                               const ChatStreamLimits& limits = {});

}  // namespace qel
