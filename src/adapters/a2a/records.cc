#include "adapters/a2a/a2a.h"
#include "base/record.h"

namespace adapters::a2a {

namespace {

using base::kOmitEmpty;

template <typename V, typename R>
void visitAgentProvider(V& v, R& r) {
  v("organization", r.Organization);
  v("url", r.URL);
}

template <typename V, typename R>
void visitAgentCapabilities(V& v, R& r) {
  v("streaming", r.Streaming);
  v("pushNotifications", r.PushNotifications);
  v("stateTransitionHistory", r.StateTransitionHistory);
}

template <typename V, typename R>
void visitAgentSkill(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("description", r.Description);
  v("tags", r.Tags);
  v("examples", r.Examples, kOmitEmpty);
  v("inputModes", r.InputModes, kOmitEmpty);
  v("outputModes", r.OutputModes, kOmitEmpty);
}

template <typename V, typename R>
void visitAgentCard(V& v, R& r) {
  v("protocolVersion", r.ProtocolVersion);
  v("name", r.Name);
  v("description", r.Description);
  v("url", r.URL);
  v("version", r.Version);
  v("provider", r.Provider, kOmitEmpty);
  v("capabilities", r.Capabilities);
  v("defaultInputModes", r.DefaultInputModes);
  v("defaultOutputModes", r.DefaultOutputModes);
  v("skills", r.Skills);
}

template <typename V, typename R>
void visitPart(V& v, R& r) {
  v("kind", r.Kind);
  v("text", r.Text);
}

template <typename V, typename R>
void visitMessage(V& v, R& r) {
  v("role", r.Role);
  v("parts", r.Parts);
  v("messageId", r.MessageID, kOmitEmpty);
  v("taskId", r.TaskID, kOmitEmpty);
  v("kind", r.Kind, kOmitEmpty);
}

template <typename V, typename R>
void visitSendConfiguration(V& v, R& r) {
  v("blocking", r.Blocking, kOmitEmpty);
}

template <typename V, typename R>
void visitSendMessageRequest(V& v, R& r) {
  v("message", r.Message);
  v("configuration", r.Configuration, kOmitEmpty);
}

template <typename V, typename R>
void visitTaskStatus(V& v, R& r) {
  v("state", r.State);
  v("timestamp", r.Timestamp);
  v("message", r.Message, kOmitEmpty);
}

template <typename V, typename R>
void visitArtifact(V& v, R& r) {
  v("artifactId", r.ArtifactID);
  v("name", r.Name, kOmitEmpty);
  v("parts", r.Parts);
}

template <typename V, typename R>
void visitTask(V& v, R& r) {
  v("id", r.ID);
  v("contextId", r.ContextID);
  v("status", r.Status);
  v("artifacts", r.Artifacts, kOmitEmpty);
  v("kind", r.Kind);
  v("metadata", base::AnyObject(r.Metadata), kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(AgentProvider, visitAgentProvider)
BASE_JSON_RECORD(AgentCapabilities, visitAgentCapabilities)
BASE_JSON_RECORD(AgentSkill, visitAgentSkill)
BASE_JSON_RECORD(AgentCard, visitAgentCard)
BASE_JSON_RECORD(Part, visitPart)
BASE_JSON_RECORD(Message, visitMessage)
BASE_JSON_RECORD(SendConfiguration, visitSendConfiguration)
BASE_JSON_RECORD(SendMessageRequest, visitSendMessageRequest)
BASE_JSON_RECORD(TaskStatus, visitTaskStatus)
BASE_JSON_RECORD(Artifact, visitArtifact)
BASE_JSON_RECORD(Task, visitTask)

base::Result<SendMessageRequest> DecodeSendMessageRequest(std::string_view body) {
  auto doc = base::ParseFirstOrdered(body);
  if (!doc) return base::Fail(doc.error());
  SendMessageRequest r;
  ORVEL_TRY(decodeJSON(*doc, r));
  return r;
}

std::string MarshalCard(const AgentCard& card) { return base::Marshal(ToJson(card), 2); }

}  // namespace adapters::a2a
