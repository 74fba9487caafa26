// The field tables of the chat records.
#include "base/record.h"
#include "qel/models/chat.h"

namespace qel {

namespace {

using base::AnyObject;
using base::kOmitEmpty;

template <typename V, typename R>
void visitToolCallFunc(V& v, R& r) {
  v("name", r.Name);
  v("arguments", r.Arguments);
}

template <typename V, typename R>
void visitToolCall(V& v, R& r) {
  v("id", r.ID);
  v("type", r.Type);
  v("function", r.Function);
}

template <typename V, typename R>
void visitChatMessage(V& v, R& r) {
  v("role", r.Role);
  v("content", r.Content, kOmitEmpty);
  v("tool_calls", r.ToolCalls, kOmitEmpty);
  v("tool_call_id", r.ToolCallID, kOmitEmpty);
  v("name", r.Name, kOmitEmpty);
}

template <typename V, typename R>
void visitToolFuncDef(V& v, R& r) {
  v("name", r.Name);
  v("description", r.Description);
  v("parameters", AnyObject(r.Parameters));
}

template <typename V, typename R>
void visitToolDef(V& v, R& r) {
  v("type", r.Type);
  v("function", r.Function);
}

}  // namespace

BASE_JSON_RECORD(ToolCallFunc, visitToolCallFunc)
BASE_JSON_RECORD(ToolCall, visitToolCall)
BASE_JSON_RECORD(ChatMessage, visitChatMessage)
BASE_JSON_RECORD(ToolFuncDef, visitToolFuncDef)
BASE_JSON_RECORD(ToolDef, visitToolDef)

}  // namespace qel
