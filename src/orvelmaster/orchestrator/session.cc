// The conversation: its history, state and pending approval under one lock.
#include <utility>

#include "orvelmaster/orchestrator/orchestrator.h"
#include "orvelmaster/orchestrator/orchestrator_internal.h"

namespace orvelmaster::orchestrator {

// Holds one conversation as a message list whose first entry is the system prompt, next to a
// state, a pending item that may be empty, and a lock. NewSession creates the shared object with
// the prompt already in place. Snapshot, Reset, setState and append each hold mu_ for their whole
// body, so no reader going through Snapshot sees a half-made change. New messages go through
// appendLocked, which drops the oldest ones after the prompt once the list passes kMaxMessages.
const base::Error ErrNothingPending = base::Error::New("orvel-master: nothing is waiting for approval");

// Built on the first call and shared by reference afterwards. The text names list_agents
// literally, so renaming that tool in toolDefs and execute means changing it here too.
const std::string& SystemPrompt() {
  static const std::string prompt =
      "You are orvel-master, the orchestrator inside the user's orvel-store app. You help the user get "
      "things done with the agents installed on their machine. You can see which agents are installed, "
      "with the inputs each one accepts and the outputs it produces, and you can run agents one at a "
      "time, or chained together so that each one's output feeds the next.\n"
      "\n"
      "How to behave:\n"
      "- Greetings and small talk get a short, friendly reply and nothing else: no look-ups, no listing "
      "of agents, no listing of the vault. Use a tool only when the user has asked for something that "
      "needs one.\n"
      "- Before you propose a run, call list_agents, so that you name agents that really exist and give "
      "them inputs they really accept.\n"
      "- Prefer doing the work to describing it. When an installed agent fits a clear request, propose "
      "the run instead of explaining how it could be done.\n"
      "- When nothing installed fits, say so plainly and suggest what kind of agent would do the job.\n"
      "- Write like a person talking to a person. Never narrate your own mechanics: no tool names, no "
      "field names and no JSON in your replies. Name the installed agents instead of describing what a "
      "tool returned to you.\n"
      "- Keep your replies short; the user watches them arrive as they stream.\n"
      "\n"
      "Two rules you must never break:\n"
      "1. Every run of an agent or of a flow needs the user's approval first. Propose the run and wait "
      "for the answer; never claim that a run happened unless it was approved and executed, and report "
      "only what it really returned.\n"
      "2. You have no access to the user's credentials: neither their values nor their names. The app "
      "fills keys in from the user's vault when an agent runs. Leave every input that is a key, a "
      "token, a secret or a connection string out of the inputs entirely: do not guess it, do not put "
      "in a URL or a placeholder instead, and do not ask the user for it. Never claim to know which "
      "keys the user holds.";
  return prompt;
}

namespace {

qel::ChatMessage systemMessage(const std::string& prompt) {
  qel::ChatMessage m;
  m.Role = "system";
  m.Content = prompt;
  return m;
}

}  // namespace

Session::Session(std::string system_prompt, std::string model)
    : Model(std::move(model)), prompt_(std::move(system_prompt)), State(kIdle) {
  // Reads prompt_, not the parameter, which has already been moved from at this point.
  Messages.push_back(systemMessage(prompt_));
}

std::shared_ptr<Session> NewSession(std::string model) { return NewSession(SystemPrompt(), std::move(model)); }

std::shared_ptr<Session> NewSession(std::string system_prompt, std::string model) {
  return std::make_shared<Session>(std::move(system_prompt), std::move(model));
}

// The result is built before the guard releases mu_, so its three fields belong to the same
// moment.
SessionSnapshot Session::Snapshot() const {
  std::lock_guard lock(mu_);
  return SessionSnapshot{Messages, State, Pending};
}

void Session::Reset() {
  std::lock_guard lock(mu_);
  Messages.clear();
  // The prompt must be back at index 0 before the lock is released, because appendLocked keeps
  // that entry without checking what it is.
  Messages.push_back(systemMessage(prompt_));
  State = kIdle;
  Pending.reset();
  held_.clear();
}

void Session::setState(std::string_view state) {
  std::lock_guard lock(mu_);
  State = state;
}

void Session::append(std::vector<qel::ChatMessage> msgs) {
  std::lock_guard lock(mu_);
  appendLocked(std::move(msgs));
}

// The caller must already hold mu_; append is the variant that takes it.
void Session::appendLocked(std::vector<qel::ChatMessage> msgs) {
  for (auto& m : msgs) Messages.push_back(std::move(m));
  if (Messages.size() <= kMaxMessages) return;
  // The system prompt and the latest messages stay. A tool message whose
  // assistant message was cut away would make the history invalid for the
  // model, so the kept part never starts with one.
  size_t from = Messages.size() - (kMaxMessages - 1);
  while (from < Messages.size() && Messages[from].Role == "tool") ++from;
  // With a limit of 5 and 7 messages, from starts at 3, so indices 1 and 2 go and 5 messages
  // remain. If index 3 is a tool message, from moves to 4 and only 4 remain. If the whole tail is
  // tool messages, just the prompt is left.
  Messages.erase(Messages.begin() + 1, Messages.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace orvelmaster::orchestrator
