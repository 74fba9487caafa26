// The model-backed media converters: each step's call goes to the vault's
// endpoint for the converter's purpose, laid over the run's bindings.
#include "base/text.h"
#include "qel/models/media.h"
#include "qel/qel.h"
#include "qel/qel_internal.h"
#include "qel/vault/endpoints.h"

namespace qel {

std::string converterPurpose(std::string_view id) {
  if (id == "stt.audio_to_text") return "stt";
  if (id == "tts.text_to_audio") return "tts";
  if (id == "imagegen.text_to_image") return "image";
  return "chat";
}

std::map<std::string, std::string> converterEnv(std::string_view id, const std::map<std::string, std::string>& env) {
  // One endpoint else one cloud key for the purpose, without the fallback
  // to the run environment.
  auto selected = vaultEndpointEnv(converterPurpose(id), true);
  // A vault that cannot be read, or has nothing for the purpose, leaves the
  // run's own bindings to name the endpoint.
  if (!selected || selected->empty()) return env;
  std::map<std::string, std::string> out = env;
  for (const auto& [k, v] : *selected) out[k] = v;
  return out;
}

base::Result<base::Json> aiConverterExecutor::convert(const base::Context& ctx, const converters::Converter& c,
                                                      const base::Json& outputs,
                                                      const std::map<std::string, std::string>& env) const {
  const auto call_env = converterEnv(c.ID, env);
  if (c.ID == "ocr.image_to_text") return ocrImageToText(ctx, outputs, call_env);
  if (c.ID == "stt.audio_to_text") return sttAudioToText(ctx, outputs, call_env);
  if (c.ID == "tts.text_to_audio") return ttsTextToAudio(ctx, outputs, call_env);
  if (c.ID == "imagegen.text_to_image") return imageGenTextToImage(ctx, outputs, call_env);
  return base::Fail(base::Errorf("orvel master: no executor for converter {}", base::Quote(c.ID)));
}

}  // namespace qel
