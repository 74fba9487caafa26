// The request body limits that the route table and the pages share.
#pragma once

#include <cstddef>

namespace qelconsole {

// Request body limits of the routes that take more than 1 MiB or read
// their bodies themselves: the interop endpoints; a chat post and a
// dictation post, which carry files (their parsers hold the budgets of
// chat.h).
inline constexpr size_t kInteropBody = 4194304;
// The small forms' limit (the shared-agent forms, Studio's small forms).
inline constexpr size_t kSmallFormBody = 16384;
inline constexpr size_t kChatBody = (64u << 20) + (1u << 20);
inline constexpr size_t kVoiceBody = 64u << 20;

}  // namespace qelconsole
