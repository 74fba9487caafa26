/*
 * Turns a client's message into a task and an agent input, and finishes that task with an answer
 * or an error. NewTaskFor gives the submitted task, which the caller passes by value to
 * CompleteTask or FailTask and gets back changed; neither checks the state it was in.
 * RunInputFromMessage takes its text from TextContent. For discovery, CardHost picks the address
 * that LocalCard writes into its URLs, around skills made by LocalSkill. Nothing is kept here
 * between calls.
 */
#include "adapters/a2a/a2a.h"

#include <algorithm>
#include <chrono>

#include "adapters/a2a/a2a_internal.h"
#include "base/crypto.h"
#include "base/net.h"
#include "base/text.h"

namespace adapters::a2a {

namespace internal {

// Blank texts are skipped too, not only empty ones; the chosen text is returned untrimmed, and ""
// when none qualifies.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

bool isLoopbackHostPort(std::string_view hostPort) {
  // The text goes on into the card as written: one spelling of ::1, a port
  // of at most five digits other than 0.
  auto split = base::SplitHostPort(hostPort);
  // value_or(0) lets one comparison refuse both a port that does not parse and port 0. The length
  // limit refuses zero-padded spellings such as "000080".
  if (!split || split->port.size() > 5 || base::ParsePort(split->port).value_or(0) < 1) return false;
  // A bracketed host must be exactly ::1, so "[0:0:0:0:0:0:0:1]:80" is refused although it is the
  // same address.
  if (hostPort.starts_with('[')) return split->host == "::1";
  return base::IsLoopbackHost(split->host);
}

}  // namespace internal

namespace {

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kConsoleName = "orvel-store (local)";

base::SysTime now() { return std::chrono::system_clock::now(); }

Part textPart(std::string_view text) { return Part{"text", std::string(text)}; }

// An object with members, or nothing: an empty object is left out as none.
std::optional<base::Json> metadataOrNone(std::optional<base::Json> m) {
  // A value that is not an object, such as an array, is dropped as well.
  if (m && m->is_object() && !m->empty()) return m;
  return std::nullopt;
}

}  // namespace

std::string Message::TextContent() const {
  std::vector<std::string> texts;
  for (const Part& p : Parts) {
    if (p.Kind == "text" && !p.Text.empty()) texts.push_back(p.Text);
  }
  return base::Join(texts, "\n");
}

bool SendMessageRequest::BlockingRequested() const {
  // Both levels are optional: a configuration without "blocking" counts the same as no
  // configuration.
  if (Configuration && Configuration->Blocking) return *Configuration->Blocking;
  return true;
}

Task NewTask(std::string_view taskID, std::string_view contextID) {
  Task t;
  t.ID = std::string(taskID);
  t.ContextID = std::string(contextID);
  t.Kind = "task";
  t.Status.State = "submitted";
  t.Status.Timestamp = now();
  return t;
}

Task NewTaskFor(std::string_view agentID, const Message& message) {
  return NewTask(agentID, internal::firstNonEmpty({message.TaskID, agentID}));
}

Task CompleteTask(Task task, std::string_view answer, std::optional<base::Json> metadata) {
  task.Status.State = "completed";
  task.Status.Timestamp = now();
  task.Status.Message.reset();
  Artifact a;
  a.ArtifactID = task.ID + "-result";
  a.Name = "result";
  a.Parts.push_back(textPart(answer));
  task.Artifacts = {std::move(a)};
  // Replaces whatever metadata the task carried: passing none clears it.
  task.Metadata = metadataOrNone(std::move(metadata));
  return task;
}

Task FailTask(Task task, std::string_view errorText, std::optional<base::Json> metadata) {
  task.Status.State = "failed";
  task.Status.Timestamp = now();
  Message m;
  m.Role = "agent";
  m.Parts.push_back(textPart(errorText));
  // Eight random bytes give sixteen hex digits after "msg-".
  m.MessageID = "msg-" + base::HexEncode(base::RandomBytes(8));
  m.Kind = "message";
  task.Status.Message = std::move(m);
  task.Artifacts.clear();
  task.Metadata = metadataOrNone(std::move(metadata));
  return task;
}

base::Json RunInputFromMessage(const Message& message) {
  std::string text = message.TextContent();
  std::string role = base::IsBlank(message.Role) ? "user" : message.Role;
  base::Json in = base::Json::object();
  in["message"] = text;
  // A message without text still yields one entry, with empty content.
  in["messages"] = base::Json::array({base::Json{{"role", role}, {"content", text}}});
  return in;
}

AgentSkill LocalSkill(std::string_view agentID, std::string_view reference) {
  AgentSkill s;
  s.ID = std::string(agentID);
  s.Name = std::string(reference);
  s.Description = "Installed on this machine.";
  s.InputModes = {std::string(kTextPlain)};
  s.OutputModes = {std::string(kTextPlain)};
  return s;
}

AgentCard LocalCard(std::string_view host, std::vector<AgentSkill> skills) {
  AgentCard c;
  c.ProtocolVersion = std::string(kProtocolVersion);
  c.Name = std::string(kConsoleName);
  c.Description = "Agents installed on this machine. Runs happen here; nothing leaves the box.";
  c.URL = fmt::format("http://{}/v1/interop/a2a/{{id}}/message", host);
  c.Version = "1.0.0";
  c.Provider = AgentProvider{std::string(kConsoleName), fmt::format("http://{}/", host)};
  c.DefaultInputModes = {std::string(kTextPlain)};
  c.DefaultOutputModes = {std::string(kTextPlain)};
  // Stable, so skills with equal ids keep the caller's order.
  std::stable_sort(skills.begin(), skills.end(), [](const AgentSkill& a, const AgentSkill& b) { return a.ID < b.ID; });
  c.Skills = std::move(skills);
  return c;
}

std::string CardHost(std::string_view hostHeader, std::string_view listenAddr) {
  if (internal::isLoopbackHostPort(hostHeader)) return std::string(hostHeader);
  // Returned without the loopback check, so the caller answers for its form.
  return std::string(listenAddr);
}

}  // namespace adapters::a2a
