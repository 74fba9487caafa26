/*
 * Ties the A2A records to their JSON keys, and reads message requests and writes cards by means of
 * them. Each field list serves both directions, ToJson and decodeJSON, and its order is the order
 * of the keys in the output, so moving an entry changes the JSON. Records nest: decoding a request
 * goes on into its message, parts and configuration.
 */
#include "adapters/a2a/a2a.h"
#include "base/record.h"

namespace adapters::a2a {

namespace {
using base::kOmitEmpty;
}  // namespace

// A key without kOmitEmpty is written even when its value is empty: a part keeps "text":"" and a
// card without skills keeps "skills":[], while a task without artifacts has no such key.
BASE_JSON_FIELDS(AgentProvider, v("organization", r.Organization); v("url", r.URL);)

BASE_JSON_FIELDS(AgentCapabilities, v("streaming", r.Streaming); v("pushNotifications", r.PushNotifications);
                 v("stateTransitionHistory", r.StateTransitionHistory);)

BASE_JSON_FIELDS(AgentSkill, v("id", r.ID); v("name", r.Name); v("description", r.Description); v("tags", r.Tags);
                 v("examples", r.Examples, kOmitEmpty); v("inputModes", r.InputModes, kOmitEmpty);
                 v("outputModes", r.OutputModes, kOmitEmpty);)

BASE_JSON_FIELDS(AgentCard, v("protocolVersion", r.ProtocolVersion); v("name", r.Name); v("description", r.Description);
                 v("url", r.URL); v("version", r.Version); v("provider", r.Provider, kOmitEmpty);
                 v("capabilities", r.Capabilities); v("defaultInputModes", r.DefaultInputModes);
                 v("defaultOutputModes", r.DefaultOutputModes); v("skills", r.Skills);)

BASE_JSON_FIELDS(Part, v("kind", r.Kind); v("text", r.Text);)

BASE_JSON_FIELDS(Message, v("role", r.Role); v("parts", r.Parts); v("messageId", r.MessageID, kOmitEmpty);
                 v("taskId", r.TaskID, kOmitEmpty); v("kind", r.Kind, kOmitEmpty);)

BASE_JSON_FIELDS(SendConfiguration, v("blocking", r.Blocking, kOmitEmpty);)

BASE_JSON_FIELDS(SendMessageRequest, v("message", r.Message); v("configuration", r.Configuration, kOmitEmpty);)

BASE_JSON_FIELDS(TaskStatus, v("state", r.State); v("timestamp", r.Timestamp); v("message", r.Message, kOmitEmpty);)

BASE_JSON_FIELDS(Artifact, v("artifactId", r.ArtifactID); v("name", r.Name, kOmitEmpty); v("parts", r.Parts);)

BASE_JSON_FIELDS(Task, v("id", r.ID); v("contextId", r.ContextID); v("status", r.Status);
                 v("artifacts", r.Artifacts, kOmitEmpty); v("kind", r.Kind);
                 v("metadata", base::AnyObject(r.Metadata), kOmitEmpty);)

base::Result<SendMessageRequest> DecodeSendMessageRequest(std::string_view body) {
  // Reads the first JSON document only, so text after it is no error.
  auto doc = base::ParseFirstOrdered(body);
  if (!doc) return base::Fail(doc.error());
  SendMessageRequest r;
  ORVEL_TRY(decodeJSON(*doc, r));
  return r;
}

// The 2 is the indent for each level of nesting.
std::string MarshalCard(const AgentCard& card) { return base::Marshal(ToJson(card), 2); }

}  // namespace adapters::a2a
