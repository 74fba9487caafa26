// The message formats of the OpenAI-compatible chat-completions endpoint:
// the request, the whole reply, the streamed chunks and the error reply, as
// records with their JSON keys, and the rules that turn chat messages into
// an agent's inputs and a run's result into answer text. No HTTP here: the
// console's handler reads the body, runs the agent and writes these.
//
// JSON goes through the record codec (base/record.h): decoding follows
// Go's rules (unknown keys ignored, a wrong type is an error), encoding
// gives Go's bytes once marshalled with base::Marshal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace openaicompat {

// The most request body the endpoint reads.
inline constexpr size_t kMaxRequestBytes = 4194304;

// One chat message.
struct Message {
  std::string Role;     // "role": "system", "user", "assistant"...
  std::string Content;  // "content": any JSON value as its compact text; "" when absent (written as null)
  std::string Name;     // "name", omitted when empty; read and ignored

  // The message's text: absent or null content gives ""; a string itself;
  // an array the "text" strings of its object elements, in order, joined
  // by "\n" (other elements skipped, "type" not looked at); any other value
  // its compact JSON text (object keys sorted).
  std::string TextContent() const;
};

// A message whose content is the JSON string `text`.
Message TextMessage(std::string role, std::string_view text);

// The request body.
struct Request {
  std::string Model;              // "model": the agent reference, see ParseModelRef
  std::vector<Message> Messages;  // "messages"
  bool Stream = false;            // "stream"
  std::string User;               // "user", omitted when empty: splits the chat history per user
  int64_t MaxTokens = 0;          // "max_tokens", omitted when 0; read and ignored
};

// Reads the first JSON value of `body` into a Request (what follows that
// value is not read); text that is not JSON, or a value of a wrong type,
// is an error.
base::Result<Request> DecodeRequest(std::string_view body);

struct Usage {
  int64_t PromptTokens = 0;      // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
  int64_t TotalTokens = 0;       // "total_tokens"
};

// The run metadata under "orvel_store".
struct Metadata {
  std::string RunID;           // "run_id"
  std::string Agent;           // "agent"
  std::string Flow;            // "flow", omitted when empty
  std::string ConversationID;  // "conversation_id", omitted when empty
  std::string Status;          // "status", omitted when empty: "succeeded" or "failed"
};

struct Choice {
  int Index = 0;                  // "index"
  openaicompat::Message Message;  // "message"
  std::string FinishReason;       // "finish_reason"
};

// The whole (not streamed) reply.
struct Response {
  std::string ID;                      // "id": CompletionID
  std::string Object;                  // "object": "chat.completion"
  int64_t Created = 0;                 // "created": Unix seconds
  std::string Model;                   // "model": as the request sent it
  std::vector<Choice> Choices;         // "choices": one
  openaicompat::Usage Usage;           // "usage": always written, all 0
  std::optional<Metadata> OrvelStore;  // "orvel_store", omitted when absent
};

struct Delta {
  std::string Role;     // "role", omitted when empty
  std::string Content;  // "content", omitted when empty
};

struct ChunkChoice {
  int Index = 0;                            // "index"
  openaicompat::Delta Delta;                // "delta" ({} when empty)
  std::optional<std::string> FinishReason;  // "finish_reason": null but on the last chunk
};

// One streamed event.
struct Chunk {
  std::string ID;                            // "id": CompletionID, the same on every chunk
  std::string Object;                        // "object": "chat.completion.chunk"
  int64_t Created = 0;                       // "created": Unix seconds
  std::string Model;                         // "model": as the request sent it
  std::vector<ChunkChoice> Choices;          // "choices": one
  std::optional<openaicompat::Usage> Usage;  // "usage", omitted when absent (never set)
  std::optional<Metadata> OrvelStore;        // "orvel_store", omitted when absent
};

struct ErrorBody {
  std::string Message;  // "message"
  std::string Type;     // "type"
  std::string Param;    // "param", omitted when empty
  std::string Code;     // "code", omitted when empty
};

// The error reply: {"error": {...}}.
struct ErrorResponse {
  ErrorBody Error;  // "error"
};

// The codec of the records (base/record.h).
base::Status decodeJSON(const base::OrderedJson& v, Message& out);
base::Status decodeJSON(const base::OrderedJson& v, Request& out);
base::Status decodeJSON(const base::OrderedJson& v, Response& out);
base::Status decodeJSON(const base::OrderedJson& v, Chunk& out);
base::Status decodeJSON(const base::OrderedJson& v, ErrorResponse& out);
base::OrderedJson ToJson(const Message& in);
base::OrderedJson ToJson(const Request& in);
base::OrderedJson ToJson(const Response& in);
base::OrderedJson ToJson(const Chunk& in);
base::OrderedJson ToJson(const ErrorResponse& in);

// What "model" names.
struct ModelRef {
  std::string Ref;    // the agent (or flow) reference, trimmed
  bool Flow = false;  // "flow:" came first
};

// Trims the model; blank is "model is required: name the agent to run (its
// owner/name or id)". A model beginning "flow:" (exactly so) names the flow
// after it, trimmed; none there is "model %q names no flow" with the model
// as sent. Anything else is an agent reference.
base::Result<ModelRef> ParseModelRef(std::string_view model);

// The agent's inputs made from the chat: "messages" (each {"role": trimmed
// and lower-cased, "content": TextContent}), "message" (the text of the
// last "user" message whose text is not empty; "" when none) and, when any
// "system" message has text, "system_prompt" (those texts joined by a
// blank line).
base::Json RunInput(const std::vector<Message>& messages);

// The answer to show for a run's result object: "" for none or an empty
// one; else the first of "answer", "completion", "text", "output",
// "message", "summary" holding a string that is not blank (untrimmed);
// else the answer of an object under "result" when that is not empty; else
// the whole result as compact JSON with its keys sorted.
std::string AnswerText(const base::Json& result);
std::string AnswerText(const std::optional<base::Json>& result);

// "chatcmpl-" + runID.
std::string CompletionID(std::string_view runID);

// The whole reply: one assistant message with `answer` as its content, a
// finish reason ("stop" when empty), zero usage, created now.
Response BuildResponse(std::string_view model, std::string_view runID, std::string_view answer,
                       std::optional<Metadata> metadata, std::string_view finishReason);

// One chunk whose delta carries `content`, created now.
Chunk BuildChunk(std::string_view model, std::string_view runID, std::string_view content,
                 std::optional<std::string> finishReason, std::optional<Metadata> metadata);

// The opening chunk: no content, no finish reason, the role "assistant".
Chunk FirstChunk(std::string_view model, std::string_view runID, std::optional<Metadata> metadata);

// The chunks that end a stream once the run has returned, in order: the
// whole answer when the run succeeded and no token chunk was sent; on
// failure a chunk "\n[agent failed: <failure>]" ("unknown error" for a
// blank failure); then the closing chunk with an empty delta, finish reason
// "stop" (succeeded) or "length" (failed) and `metadata` with its status
// set to "succeeded" or "failed".
std::vector<Chunk> ClosingChunks(std::string_view model, std::string_view runID, Metadata metadata, bool succeeded,
                                 bool tokensSent, std::string_view answer, std::string_view failure);

// One chunk as a server-sent event: "data: ", its compact JSON, "\n\n".
std::string ChunkEvent(const Chunk& chunk);
// The event that ends a stream.
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// The error reply.
ErrorResponse NewError(std::string_view message, std::string_view type, std::string_view param, std::string_view code);

}  // namespace openaicompat
