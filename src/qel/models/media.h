// The media calls to an OpenAI-compatible endpoint behind a flow's
// converter steps: text recognition in an image, image generation,
// speech-to-text and text-to-speech. Each takes the previous step's output
// object, finds its payload there, makes one request (bounded by 120
// seconds and by a reply limit) and returns a new output object of two
// keys: the payload key and "media". The endpoint comes from the variable
// set: OPENAI_BASE_URL, OPENAI_API_KEY and the call's model variable.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qel {

// Transcribes recorded audio with the variable set as given: the reply's
// text, trimmed (an empty transcript is no error). No bytes fail with
// "orvel master STT: no audio to transcribe"; request failures come back
// as they are.
base::Result<std::string> TranscribeAudio(const base::Context& ctx, const std::string& audio,
                                          const std::map<std::string, std::string>& env);

// {"text": recognised text, "media": "text"}; errors begin "orvel master OCR: ".
base::Result<base::Json> ocrImageToText(const base::Context& ctx, const base::Json& outputs,
                                        const std::map<std::string, std::string>& env);
// {"image_base64": ..., "media": "image"}; errors begin "orvel master image-gen: ".
base::Result<base::Json> imageGenTextToImage(const base::Context& ctx, const base::Json& outputs,
                                             const std::map<std::string, std::string>& env);
// {"text": transcript, "media": "text"}; errors begin "orvel master STT: ".
base::Result<base::Json> sttAudioToText(const base::Context& ctx, const base::Json& outputs,
                                        const std::map<std::string, std::string>& env);
// {"audio_base64": the MP3 bytes, "media": "audio"}; errors begin "orvel master TTS: ".
base::Result<base::Json> ttsTextToAudio(const base::Context& ctx, const base::Json& outputs,
                                        const std::map<std::string, std::string>& env);

}  // namespace qel
