// The rules every user of chat conversations shares: the records of a
// stored conversation and message, how roles, messages and titles are
// normalised or refused, listing and lifetime defaults, and the history
// window handed to an agent that asks for memory. No storage of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace convo {

// "invalid conversation request": a message or request is refused.
extern const base::Error ErrInvalidRequest;
// "conversation not found": a missing or expired conversation.
extern const base::Error ErrConversationNotFound;

// Limits and defaults.
inline constexpr size_t kMaxMessageBytes = 32768;
inline constexpr size_t kMaxTitleBytes = 200;
inline constexpr int kDefaultListLimit = 25;
inline constexpr int kMaxListLimit = 200;
inline constexpr int kDefaultTTLDays = 30;
inline constexpr int kDefaultHistoryMessages = 40;
inline constexpr int kDefaultHistoryBytes = 49152;

// A stored conversation.
struct Conversation {
  std::string ConversationID;
  std::string TenantID;  // owner scope ("local" in this application)
  std::string Title;     // normalised by NormalizeTitle
  std::string AgentRef;  // the chat key: an agent, a flow, a Studio project
  int MessageCount = 0;
  base::SysTime CreatedAt{};
  base::SysTime UpdatedAt{};  // last append
  base::SysTime ExpiresAt{};  // end of life
};

// A stored message.
struct Message {
  std::string MessageID;
  std::string ConversationID;
  std::string TenantID;
  std::string Role;
  std::string Content;
  std::string RunID;
  base::SysTime CreatedAt{};
};

// A message to append.
struct NewMessage {
  std::string Role;
  std::string Content;
  std::string RunID;
};

// One message of a history window.
struct HistoryMessage {
  std::string Role;
  std::string Content;
  base::SysTime CreatedAt{};  // written in UTC, RFC 3339 with whole seconds

  bool operator==(const HistoryMessage&) const = default;
};

// The recent part of a conversation handed to an agent.
struct History {
  std::string ConversationID;            // "conversation_id", always written
  std::vector<HistoryMessage> Messages;  // "messages", oldest first, always written
  bool Truncated = false;                // "truncated", omitted when false
  int Dropped = 0;                       // "dropped", omitted when 0

  bool operator==(const History&) const = default;
};

// Trimmed and lower-cased; "system" and "assistant" stay, anything else
// (empty included) becomes "user".
std::string NormalizeRole(std::string_view role);

// The content must not be blank and may hold at most 32768 bytes; both
// failures wrap ErrInvalidRequest. Role and run id may hold anything.
base::Status ValidateMessage(const NewMessage& m);

// Trimmed; longer than 200 bytes, cut to the longest prefix of at most 200
// bytes that is valid UTF-8.
std::string NormalizeTitle(std::string_view title);

// A page size: 25 when the request is 0 or less, at most 200.
int NormalizeLimit(int requested);

// A lifetime: 30 days when below 1, otherwise that many 24-hour days.
std::chrono::hours NormalizeTTL(int days);

// The window of `messages` (oldest first) handed to an agent: the newest
// messages within `maxMessages` and within `maxBytes` of content, the newest
// one always kept. Limits below 1 take the defaults (40 messages, 49152
// bytes).
History BuildHistory(std::string_view conversationID, const std::vector<Message>& messages, int maxMessages,
                     int maxBytes);

// The history as the JSON object an agent receives under "conversation".
base::Json HistoryJson(const History& h);
// The same object with its keys in the order conversation_id, messages,
// truncated, dropped (and role, content, created_at per message), as
// compact JSON text.
std::string EncodeHistory(const History& h);

// Lets a History be assigned into a base::Json directly.
void to_json(base::Json& j, const History& h);

}  // namespace convo
