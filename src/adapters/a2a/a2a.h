// The Agent2Agent (A2A, protocol "0.3.0") formats through which other local
// programs find and run the installed agents: the agent card with one skill
// per agent, the message a client sends, and the finished task that
// answers it, with the task's transitions and the agent input made from a
// message. No HTTP here: the console's handlers build and write these.
//
// Every record meets the fields the 0.3.0 schema requires even when they
// are empty: a skill's "description" and "tags" ([]), the provider's
// "url", a part's "text", a task's "contextId", and a "messageId" on every
// status message. JSON goes through the record codec (base/record.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace adapters::a2a {

inline constexpr std::string_view kProtocolVersion = "0.3.0";
// The most request body the message endpoint reads.
inline constexpr size_t kMaxRequestBytes = 4194304;

struct AgentProvider {
  std::string Organization;  // "organization"
  std::string URL;           // "url", always written
};

struct AgentCapabilities {
  bool Streaming = false;               // "streaming"
  bool PushNotifications = false;       // "pushNotifications"
  bool StateTransitionHistory = false;  // "stateTransitionHistory"
};

struct AgentSkill {
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  std::string Description;               // "description", always written
  std::vector<std::string> Tags;         // "tags", always written ([] when empty)
  std::vector<std::string> Examples;     // "examples", omitted when empty
  std::vector<std::string> InputModes;   // "inputModes", omitted when empty
  std::vector<std::string> OutputModes;  // "outputModes", omitted when empty
};

struct AgentCard {
  std::string ProtocolVersion;                  // "protocolVersion"
  std::string Name;                             // "name"
  std::string Description;                      // "description", always written
  std::string URL;                              // "url"
  std::string Version;                          // "version"
  std::optional<AgentProvider> Provider;        // "provider", omitted when absent
  AgentCapabilities Capabilities;               // "capabilities"
  std::vector<std::string> DefaultInputModes;   // "defaultInputModes"
  std::vector<std::string> DefaultOutputModes;  // "defaultOutputModes"
  std::vector<AgentSkill> Skills;               // "skills" ([] when empty)
};

struct Part {
  std::string Kind;  // "kind": only "text" parts are read
  std::string Text;  // "text", always written
};

struct Message {
  std::string Role;         // "role"
  std::vector<Part> Parts;  // "parts"
  std::string MessageID;    // "messageId", omitted when empty
  std::string TaskID;       // "taskId", omitted when empty
  std::string Kind;         // "kind", omitted when empty

  // The texts of the parts whose kind is exactly "text" and whose text is
  // not empty, in order, joined by "\n".
  std::string TextContent() const;
};

struct SendConfiguration {
  std::optional<bool> Blocking;  // "blocking", omitted when absent
};

// The message endpoint's body.
struct SendMessageRequest {
  a2a::Message Message;                            // "message"
  std::optional<SendConfiguration> Configuration;  // "configuration", omitted when absent

  // The "blocking" value when the configuration carries one, else true.
  // The endpoint always answers once the run has ended.
  bool BlockingRequested() const;
};

struct TaskStatus {
  std::string State;                    // "state": "submitted", "completed" or "failed"
  base::SysTime Timestamp{};            // "timestamp": RFC 3339 in UTC with up to nine fractional digits
  std::optional<a2a::Message> Message;  // "message", omitted when absent; set on failure
};

struct Artifact {
  std::string ArtifactID;   // "artifactId"
  std::string Name;         // "name", omitted when empty
  std::vector<Part> Parts;  // "parts"
};

struct Task {
  std::string ID;                      // "id": the agent id
  std::string ContextID;               // "contextId", always written
  TaskStatus Status;                   // "status"
  std::vector<Artifact> Artifacts;     // "artifacts", omitted when empty
  std::string Kind;                    // "kind": "task"
  std::optional<base::Json> Metadata;  // "metadata": an object, omitted when absent
};

// The codec of the records (base/record.h).
base::Status decodeJSON(const base::OrderedJson& v, AgentCard& out);
base::Status decodeJSON(const base::OrderedJson& v, SendMessageRequest& out);
base::Status decodeJSON(const base::OrderedJson& v, Task& out);
base::OrderedJson ToJson(const AgentCard& in);
base::OrderedJson ToJson(const SendMessageRequest& in);
base::OrderedJson ToJson(const Task& in);

// Reads the first JSON value of `body` into a SendMessageRequest (what
// follows that value is not read); text that is not JSON, or a value of a
// wrong type, is an error.
base::Result<SendMessageRequest> DecodeSendMessageRequest(std::string_view body);

// A task of kind "task" in state "submitted", stamped now (UTC).
Task NewTask(std::string_view taskID, std::string_view contextID);
// The task for a message to the agent `agentID`: its id is the agent id,
// its context the message's "taskId" when that is not blank, else the
// agent id.
Task NewTaskFor(std::string_view agentID, const Message& message);

// The task "completed", stamped anew, without a status message, with one
// artifact: id <task id>-result, name "result", one text part holding the
// answer. `metadata` (an object; an empty one counts as none) is attached.
Task CompleteTask(Task task, std::string_view answer, std::optional<base::Json> metadata);

// The task "failed", stamped anew, without artifacts, with the status
// message {"role": "agent", "parts": [one text part holding the error],
// "messageId": a new id, "kind": "message"}; `metadata` as above.
Task FailTask(Task task, std::string_view errorText, std::optional<base::Json> metadata);

// The agent's inputs: {"message": the message's text, "messages":
// [{"role": the role when not blank (unchanged), else "user", "content":
// the same text}]}.
base::Json RunInputFromMessage(const Message& message);

// The card as JSON indented by two spaces, no trailing newline.
std::string MarshalCard(const AgentCard& card);

// The card of this machine's installed agents, reached at `host` (see
// CardHost): protocol "0.3.0", the console's name, description and
// provider, the message address with "{id}" kept for the client to fill
// in, no streaming, push notifications or transition history (no task is
// kept), text in and out, and the skills sorted by id.
AgentCard LocalCard(std::string_view host, std::vector<AgentSkill> skills);

// The skill of one installed agent: its id, its reference as the name,
// "Installed on this machine.", no tags, text in and out.
AgentSkill LocalSkill(std::string_view agentID, std::string_view reference);

// The host (and port) the card names: the request's Host header when it is
// a loopback host (localhost, 127.x.x.x or [::1]) with a numeric port, so
// that a client that reached the console through a name keeps using it;
// anything else (another name, no port, a forged header) gives
// `listenAddr`, the console's own address.
std::string CardHost(std::string_view hostHeader, std::string_view listenAddr);

}  // namespace adapters::a2a
