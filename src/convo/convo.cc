/*
 * Holds the small rules for chat input, each a function without state. Roles, titles, page sizes
 * and lifetimes are brought into an accepted form, while an unfit message is refused with an
 * error.
 */
#include "convo/convo.h"

#include "base/text.h"

namespace convo {

const base::Error ErrInvalidRequest = base::Error::New("invalid conversation request");
const base::Error ErrConversationNotFound = base::Error::New("conversation not found");

std::string NormalizeRole(std::string_view role) {
  std::string r = base::ToLower(base::TrimSpaceView(role));
  if (r == "system" || r == "assistant") return r;
  return "user";
}

base::Status ValidateMessage(const NewMessage& m) {
  // The base error is passed twice: as the cause that Is() finds, and as the opening words of the
  // message.
  if (base::IsBlank(m.Content))
    return base::Fail(base::Wrapf(ErrInvalidRequest, "{}: a message needs content", ErrInvalidRequest));
  if (m.Content.size() > kMaxMessageBytes)
    return base::Fail(base::Wrapf(ErrInvalidRequest, "{}: a message may be at most {} bytes, got {}", ErrInvalidRequest,
                                  kMaxMessageBytes, m.Content.size()));
  return {};
}

std::string NormalizeTitle(std::string_view title) {
  std::string_view t = base::TrimSpaceView(title);
  if (t.size() <= kMaxTitleBytes) return std::string(t);
  // The cut may split a character, so bytes are dropped until the rest is valid. With 199 ASCII
  // bytes and a two-byte character, 200 bytes end in half a character and 199 remain.
  t = t.substr(0, kMaxTitleBytes);
  while (!t.empty() && !base::ValidUTF8(t)) t.remove_suffix(1);
  return std::string(t);
}

int NormalizeLimit(int requested) {
  if (requested <= 0) return kDefaultListLimit;
  return requested > kMaxListLimit ? kMaxListLimit : requested;
}

std::chrono::hours NormalizeTTL(int days) {
  if (days < 1) days = kDefaultTTLDays;
  return std::chrono::hours(24) * days;
}

}  // namespace convo
