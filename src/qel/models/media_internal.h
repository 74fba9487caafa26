// The media calls' payload tables, Base64 and audio rules, and the three
// request shapes they share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qel::internal {

using Env = std::map<std::string, std::string>;

// Where a converter looks for its payload, first match first.
const std::vector<std::string>& textOutputKeys();
const std::vector<std::string>& imageOutputKeys();
const std::vector<std::string>& audioOutputKeys();

// The value of the first key, in order, that holds a string of at least
// one byte.
std::optional<std::string> firstString(const base::Json& outputs, const std::vector<std::string>& keys);
// The text key's value; else the value of a lone string entry (even
// empty); else the outputs as compact JSON with sorted keys.
std::string extractText(const base::Json& outputs);
// The image's Base64 (the image keys, then "image_url" and "url"), with a
// data URI's prefix removed.
std::optional<std::string> extractImageB64(const base::Json& outputs);
std::optional<std::string> extractAudioB64(const base::Json& outputs);
// Everything after the first ";base64,", or the text unchanged.
std::string stripDataURI(std::string_view text);
// Standard Base64, trimmed, with or without padding (line breaks inside
// are ignored); the URL-safe alphabet is refused.
base::Result<std::string> decodeB64Loose(std::string_view text);
// The file extension (no dot) that the audio's first bytes suggest;
// "webm" when nothing matches.
std::string sniffAudioExt(std::string_view audio);

// The two-key results.
base::Json emitText(const std::string& text);
base::Json emitImage(const std::string& b64);
base::Json emitAudio(const std::string& b64);

// Reply limits: the JSON and multipart calls, the raw (audio) call. A
// larger reply fails the call.
inline constexpr int64_t kJSONReplyBytes = 16 << 20;
inline constexpr int64_t kRawReplyBytes = 32 << 20;

// POSTs to the variable set's base address followed by `path`, under a
// deadline 120 seconds away, without following redirects, and returns the
// body of a 2xx reply. Fails with the no-endpoint message before anything
// else when OPENAI_BASE_URL is empty; with the client's error as it is
// when no reply came; "read model reply: %w" when the body could not be
// read or is over the limit; "model endpoint returned HTTP %d: %s" for
// another status.
base::Result<base::OrderedJson> openAIPostJSON(const base::Context& ctx, const Env& env, std::string_view path,
                                               const base::OrderedJson& request);
// `file` is sent as the part `file_field` named `file_name`, after the
// text fields.
base::Result<base::OrderedJson> openAIPostMultipart(const base::Context& ctx, const Env& env, std::string_view path,
                                                    const std::map<std::string, std::string>& fields,
                                                    const std::string& file_field, const std::string& file_name,
                                                    const std::string& file);
// The reply bytes as they are.
base::Result<std::string> openAIPostRaw(const base::Context& ctx, const Env& env, std::string_view path,
                                        const base::OrderedJson& request);

// The no-endpoint failure.
extern const base::Error errNoModelEndpoint;

}  // namespace qel::internal
