#include "convo/convo.h"

namespace convo {

History BuildHistory(std::string_view conversationID, const std::vector<Message>& messages, int maxMessages,
                     int maxBytes) {
  if (maxMessages < 1) maxMessages = kDefaultHistoryMessages;
  if (maxBytes < 1) maxBytes = kDefaultHistoryBytes;

  History h;
  h.ConversationID = std::string(conversationID);
  if (messages.empty()) return h;

  // The newest maxMessages messages are candidates; walking from the newest,
  // each older one is kept while the contents still fit in maxBytes. The
  // newest is kept whatever its size.
  const size_t n = messages.size();
  size_t first = n > static_cast<size_t>(maxMessages) ? n - static_cast<size_t>(maxMessages) : 0;
  size_t kept = n;  // index of the oldest kept message
  unsigned long long sum = 0;
  for (size_t i = n; i-- > first;) {
    sum += messages[i].Content.size();
    if (i != n - 1 && sum > static_cast<unsigned long long>(maxBytes)) break;
    kept = i;
  }

  h.Messages.reserve(n - kept);
  for (size_t i = kept; i < n; i++)
    h.Messages.push_back({messages[i].Role, messages[i].Content, messages[i].CreatedAt});
  h.Dropped = static_cast<int>(kept);
  h.Truncated = h.Dropped > 0;
  return h;
}

namespace {

template <typename J>
J historyObject(const History& h) {
  J msgs = J::array();
  for (const auto& m : h.Messages) {
    J o = J::object();
    o["role"] = m.Role;
    o["content"] = m.Content;
    o["created_at"] = base::FormatRFC3339(m.CreatedAt);
    msgs.push_back(std::move(o));
  }
  J j = J::object();
  j["conversation_id"] = h.ConversationID;
  j["messages"] = std::move(msgs);
  if (h.Truncated) j["truncated"] = true;
  if (h.Dropped != 0) j["dropped"] = h.Dropped;
  return j;
}

}  // namespace

void to_json(base::Json& j, const History& h) { j = historyObject<base::Json>(h); }

base::Json HistoryJson(const History& h) { return historyObject<base::Json>(h); }

std::string EncodeHistory(const History& h) { return base::Marshal(historyObject<base::OrderedJson>(h)); }

}  // namespace convo
