// The model routing's own pieces: the media-only purposes, the model
// variables, the local model probe with its limits.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qel {

// The purposes whose endpoints serve only their own model calls and are
// never handed to agent runs: stt, tts, image, embedding.
const std::set<std::string, std::less<>>& mediaOnlyPurposes();

// The model variable for a purpose: "ORVEL_MASTER_CHAT_MODEL" for chat,
// ..._STT_MODEL, ..._TTS_MODEL, ..._IMAGE_MODEL, and "ORVEL_MASTER_MODEL" for
// any other ("any", "embedding").
std::string purposeModelVar(std::string_view purpose);

// How long PingLocalModel waits in all.
inline constexpr std::chrono::milliseconds kPingTimeout{8000};
// The most reply bytes PingLocalModel reads.
inline constexpr int64_t kPingMaxBody = 1 << 20;

// PingLocalModel with its time limit given.
base::Result<std::vector<std::string>> pingLocalModel(const base::Context& ctx, std::string_view base_url,
                                                      std::string_view api_key, std::chrono::milliseconds limit);

// An HTTP status as a reply's status line gives it: the code and its reason
// phrase ("404 Not Found"); the code alone for a code without one.
std::string httpStatusText(int status);

}  // namespace qel
