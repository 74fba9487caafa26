/*
 * Ties the message records to their JSON keys. Each visit template lists a record's fields once,
 * with visitor and record types left open, so one list can serve both reading and writing;
 * BASE_JSON_RECORD makes the codec from it. Keys are written in the order they are visited, so
 * moving a line changes the reply's bytes. DecodeRequest parses a body and hands it to the Request
 * codec.
 */
#include "base/record.h"
#include "openaicompat/openaicompat.h"

namespace openaicompat {

namespace {

using base::kOmitEmpty;

template <typename V, typename R>
void visitMessage(V& v, R& r) {
  v("role", r.Role);
  // RawJson treats Content as JSON text, not as a string to quote: "hi" with its quotes is written
  // as it stands, and an empty Content as null.
  v("content", base::RawJson(r.Content));
  v("name", r.Name, kOmitEmpty);
}

template <typename V, typename R>
void visitRequest(V& v, R& r) {
  v("model", r.Model);
  v("messages", r.Messages);
  v("stream", r.Stream);
  v("user", r.User, kOmitEmpty);
  v("max_tokens", r.MaxTokens, kOmitEmpty);
}

template <typename V, typename R>
void visitUsage(V& v, R& r) {
  v("prompt_tokens", r.PromptTokens);
  v("completion_tokens", r.CompletionTokens);
  v("total_tokens", r.TotalTokens);
}

template <typename V, typename R>
void visitMetadata(V& v, R& r) {
  v("run_id", r.RunID);
  v("agent", r.Agent);
  v("flow", r.Flow, kOmitEmpty);
  v("conversation_id", r.ConversationID, kOmitEmpty);
  v("status", r.Status, kOmitEmpty);
}

template <typename V, typename R>
void visitChoice(V& v, R& r) {
  v("index", r.Index);
  v("message", r.Message);
  v("finish_reason", r.FinishReason);
}

template <typename V, typename R>
void visitResponse(V& v, R& r) {
  v("id", r.ID);
  v("object", r.Object);
  v("created", r.Created);
  v("model", r.Model);
  v("choices", r.Choices);
  v("usage", r.Usage);
  v("orvel_store", r.OrvelStore, kOmitEmpty);
}

template <typename V, typename R>
void visitDelta(V& v, R& r) {
  v("role", r.Role, kOmitEmpty);
  v("content", r.Content, kOmitEmpty);
}

template <typename V, typename R>
void visitChunkChoice(V& v, R& r) {
  v("index", r.Index);
  v("delta", r.Delta);
  // Has no kOmitEmpty, so an unset reason is written as null and the key stays on every chunk.
  v("finish_reason", r.FinishReason);
}

template <typename V, typename R>
void visitChunk(V& v, R& r) {
  v("id", r.ID);
  v("object", r.Object);
  v("created", r.Created);
  v("model", r.Model);
  v("choices", r.Choices);
  v("usage", r.Usage, kOmitEmpty);
  v("orvel_store", r.OrvelStore, kOmitEmpty);
}

template <typename V, typename R>
void visitErrorBody(V& v, R& r) {
  v("message", r.Message);
  v("type", r.Type);
  v("param", r.Param, kOmitEmpty);
  v("code", r.Code, kOmitEmpty);
}

template <typename V, typename R>
void visitErrorResponse(V& v, R& r) {
  v("error", r.Error);
}

}  // namespace

// Records held by others come before their holders, as Message before Request and Delta before
// ChunkChoice.
BASE_JSON_RECORD(Message, visitMessage)
BASE_JSON_RECORD(Request, visitRequest)
BASE_JSON_RECORD(Usage, visitUsage)
BASE_JSON_RECORD(Metadata, visitMetadata)
BASE_JSON_RECORD(Choice, visitChoice)
BASE_JSON_RECORD(Response, visitResponse)
BASE_JSON_RECORD(Delta, visitDelta)
BASE_JSON_RECORD(ChunkChoice, visitChunkChoice)
BASE_JSON_RECORD(Chunk, visitChunk)
BASE_JSON_RECORD(ErrorBody, visitErrorBody)
BASE_JSON_RECORD(ErrorResponse, visitErrorResponse)

base::Result<Request> DecodeRequest(std::string_view body) {
  auto doc = base::ParseFirstOrdered(body);
  if (!doc) return base::Fail(doc.error());
  Request r;
  // Returns the codec's error at once, so a half-filled Request never reaches the caller.
  ORVEL_TRY(decodeJSON(*doc, r));
  return r;
}

}  // namespace openaicompat
