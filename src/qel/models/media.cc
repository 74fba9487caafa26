// The four media calls and the voice-input transcription.
#include "qel/models/media.h"

#include "base/crypto.h"
#include "base/record.h"
#include "base/text.h"
#include "qel/models/media_internal.h"
#include "qel/models/models_internal.h"

namespace qel {

namespace internal {

// The order is the search order, not an alphabetical one: for {"content": "c", "answer": "a"},
// extractText picks "a" because "answer" comes earlier here. Moving a key changes which value wins
// when a step outputs several of them.
const std::vector<std::string>& textOutputKeys() {
  static const std::vector<std::string> keys = {"text",   "ocr_text", "transcript", "result",  "output",
                                                "answer", "response", "reply",      "message", "content"};
  return keys;
}

const std::vector<std::string>& imageOutputKeys() {
  static const std::vector<std::string> keys = {"image_base64", "image_b64", "image"};
  return keys;
}

const std::vector<std::string>& audioOutputKeys() {
  static const std::vector<std::string> keys = {"audio_base64", "audio_b64", "audio"};
  return keys;
}

// An earlier key that holds an empty string or a non-string does not end the search: {"text": "",
// "transcript": "said"} gives "said". A string of blanks does count as found, so callers that need
// real text test for blankness themselves.
std::optional<std::string> firstString(const base::Json& outputs, const std::vector<std::string>& keys) {
  if (!outputs.is_object()) return std::nullopt;
  for (const auto& k : keys) {
    auto it = outputs.find(k);
    if (it != outputs.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

std::string extractText(const base::Json& outputs) {
  if (auto s = firstString(outputs, textOutputKeys())) return *s;
  // Reached when no listed key held a non-empty string. The size test comes before begin() is
  // dereferenced, so an empty object is not read. A lone {"text": ""} yields "" here, which lets
  // the callers report missing text instead of sending the JSON as the prompt.
  if (outputs.is_object() && outputs.size() == 1 && outputs.begin()->is_string())
    return outputs.begin()->get<std::string>();
  // This last resort makes the function total: numbers, nested values and several unknown keys all
  // become text. An empty object becomes "{}", which is not blank and so passes the callers' blank
  // check.
  return base::Marshal(outputs);
}

std::optional<std::string> extractImageB64(const base::Json& outputs) {
  auto s = firstString(outputs, imageOutputKeys());
  // These keys are tried after the Base64 ones, so a step that outputs both kinds has its Base64
  // used. A value without the ";base64," marker, such as a plain web address, comes back
  // unchanged.
  if (!s) s = firstString(outputs, {"image_url", "url"});
  if (!s) return std::nullopt;
  return stripDataURI(*s);
}

std::optional<std::string> extractAudioB64(const base::Json& outputs) {
  auto s = firstString(outputs, audioOutputKeys());
  if (!s) return std::nullopt;
  return stripDataURI(*s);
}

std::string stripDataURI(std::string_view text) {
  constexpr std::string_view marker = ";base64,";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::string(text);
  // For "data:image/jpeg;base64,/9j/4A" this leaves "/9j/4A". A second marker later in the text
  // stays part of the payload.
  return std::string(text.substr(at + marker.size()));
}

// Works in two attempts: the text is decoded as it stands, and if that fails and it holds no '=',
// it is padded to a multiple of four and decoded again.
base::Result<std::string> decodeB64Loose(std::string_view text) {
  std::string t;
  // Trimming covers white space at the ends, while the loop drops line breaks inside, as in
  // wrapped Base64. Other characters inside, spaces included, are kept and left to the decoder.
  for (char c : base::TrimSpaceView(text))
    if (c != '\r' && c != '\n') t.push_back(c);
  if (auto padded = base::Base64Decode(t)) return padded;
  // Without padding, whose error is the one reported.
  if (auto eq = t.find('='); eq != std::string::npos)
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", eq));
  // Four Base64 characters carry three bytes, so one character left over holds just six bits and
  // no padding can complete it. For "a" the error names input byte 0.
  if (t.size() % 4 == 1) return base::Fail(base::Errorf("illegal base64 data at input byte {}", t.size() - 1));
  // "aGk" has three characters and gets (4 - 3) % 4 = 1 '='. The outer % 4 keeps a length that is
  // already a multiple of four from gaining four more. Such a text, for example "-_-_", is decoded
  // again unchanged so that the decoder's own error is returned.
  return base::Base64Decode(t + std::string((4 - t.size() % 4) % 4, '='));
}

std::string sniffAudioExt(std::string_view a) {
  // Plain char may be signed, in which case byte 0xFF would read as -1 and fail the comparisons
  // below. The index is not checked here, so each use must follow a size test.
  auto at = [&](size_t i) { return static_cast<unsigned char>(a[i]); };
  if (a.size() >= 4 && at(0) == 0x1A && at(1) == 0x45 && at(2) == 0xDF && at(3) == 0xA3) return "webm";
  if (a.size() >= 4 && a.substr(0, 4) == "OggS") return "ogg";
  if (a.size() >= 4 && a.substr(0, 4) == "RIFF") return "wav";
  if (a.size() >= 3 && a.substr(0, 3) == "ID3") return "mp3";
  // An MP3 without an ID3 tag starts with a frame header, whose first eleven bits are set: 0xFF,
  // then the top three bits of the next byte. 0xE0 passes the mask; 0xD0 does not, since 0xD0 &
  // 0xE0 is 0xC0.
  if (a.size() >= 2 && at(0) == 0xFF && (at(1) & 0xE0) == 0xE0) return "mp3";
  // In MP4 files the "ftyp" tag follows a four-byte box size, hence the offset of 4 and the
  // minimum of 8 bytes.
  if (a.size() >= 8 && a.substr(4, 4) == "ftyp") return "m4a";
  return "webm";
}

// The payload key in each of these results is the first entry of the matching key table, so a
// following converter finds it before any other key.
base::Json emitText(const std::string& text) { return base::Json{{"text", text}, {"media", "text"}}; }
base::Json emitImage(const std::string& b64) { return base::Json{{"image_base64", b64}, {"media", "image"}}; }
base::Json emitAudio(const std::string& b64) { return base::Json{{"audio_base64", b64}, {"media", "audio"}}; }

}  // namespace internal

namespace {

using namespace internal;

// The reply records: only the fields read.
struct ocrMessage {
  std::string content;
};
struct ocrChoice {
  ocrMessage message;
};
// The record's name appears in decode errors, for example "cannot read string into field
// ocrReply.choices", so renaming it changes the message users see.
struct ocrReply {
  std::vector<ocrChoice> choices;
};
struct imageDatum {
  std::string b64_json;
};
struct imageReply {
  std::vector<imageDatum> data;
};
struct transcriptReply {
  std::string text;
};

// The quoted name in each visitor is the reply's JSON key, so it has to keep the endpoint's
// spelling even if the member is renamed.
template <typename V, typename R>
void visitOcrMessage(V& v, R& r) {
  v("content", r.content);
}
template <typename V, typename R>
void visitOcrChoice(V& v, R& r) {
  v("message", r.message);
}
template <typename V, typename R>
void visitOcrReply(V& v, R& r) {
  v("choices", r.choices);
}
template <typename V, typename R>
void visitImageDatum(V& v, R& r) {
  v("b64_json", r.b64_json);
}
template <typename V, typename R>
void visitImageReply(V& v, R& r) {
  v("data", r.data);
}
template <typename V, typename R>
void visitTranscriptReply(V& v, R& r) {
  v("text", r.text);
}

BASE_JSON_RECORD(ocrMessage, visitOcrMessage)
BASE_JSON_RECORD(ocrChoice, visitOcrChoice)
BASE_JSON_RECORD(ocrReply, visitOcrReply)
BASE_JSON_RECORD(imageDatum, visitImageDatum)
BASE_JSON_RECORD(imageReply, visitImageReply)
BASE_JSON_RECORD(transcriptReply, visitTranscriptReply)

// Decodes a reply document into its record.
template <typename R>
base::Result<R> replyOf(base::Result<base::OrderedJson> doc) {
  if (!doc) return base::Fail(doc.error());
  R out;
  if (auto st = decodeJSON(*doc, out); !st) return base::Fail(base::Wrap(st.error(), "decode model response"));
  return out;
}

// Shared by TranscribeAudio and sttAudioToText. It adds no prefix and does not trim or judge the
// text, because the two callers differ on all three points.
base::Result<std::string> transcribe(const base::Context& ctx, const std::string& audio, const Env& env) {
  std::map<std::string, std::string> fields = {{"response_format", "json"},
                                               {"model", varOr(env, "ORVEL_MASTER_STT_MODEL", "whisper-1")}};
  // The file part is sent as application/octet-stream, so the extension in its name, such as
  // "audio.ogg", is what tells the endpoint the format.
  auto reply = replyOf<transcriptReply>(
      openAIPostMultipart(ctx, env, "/audio/transcriptions", fields, "file", "audio." + sniffAudioExt(audio), audio));
  if (!reply) return base::Fail(reply.error());
  return reply->text;
}

}  // namespace

base::Result<std::string> TranscribeAudio(const base::Context& ctx, const std::string& audio, const Env& env) {
  if (audio.empty()) return base::Fail(base::Error::New("orvel master STT: no audio to transcribe"));
  auto text = transcribe(ctx, audio, env);
  if (!text) return base::Fail(text.error());
  // An empty or blank transcript becomes "" and still succeeds, unlike in sttAudioToText, where it
  // is an error.
  return base::TrimSpace(*text);
}

base::Result<base::Json> ocrImageToText(const base::Context& ctx, const base::Json& outputs, const Env& env) {
  auto image = extractImageB64(outputs);
  if (!image)
    return base::Fail(base::Errorf("orvel master OCR: upstream output has no image payload (expected one of {})",
                                   base::FormatList({"image_base64", "image_b64", "image", "image_url"})));
  base::OrderedJson text_part = {{"type", "text"},
                                 {"text", "Extract all text from this image. Return only the text, no commentary."}};
  // extractImageB64 has already removed any data URI prefix, so adding one here cannot double it.
  base::OrderedJson image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + *image}}}};
  base::OrderedJson message = {{"role", "user"}, {"content", base::OrderedJson::array({text_part, image_part})}};
  base::OrderedJson request = {{"model", varOr(env, "ORVEL_MASTER_VISION_MODEL", "gpt-4o-mini")},
                               {"messages", base::OrderedJson::array({message})}};
  auto reply = replyOf<ocrReply>(openAIPostJSON(ctx, env, "/chat/completions", request));
  if (!reply) return base::Fail(base::Wrap(reply.error(), "orvel master OCR"));
  // Must come before choices[0] is read. Empty content in the first choice is accepted and
  // returned as empty text.
  if (reply->choices.empty()) return base::Fail(base::Error::New("orvel master OCR: model returned no choices"));
  return emitText(reply->choices[0].message.content);
}

base::Result<base::Json> imageGenTextToImage(const base::Context& ctx, const base::Json& outputs, const Env& env) {
  std::string prompt = extractText(outputs);
  // Given extractText's fallback, this catches a text key or a lone entry that holds nothing but
  // blanks, not an empty object. A prompt that passes is sent with its surrounding spaces.
  if (base::IsBlank(prompt))
    return base::Fail(base::Error::New("orvel master image-gen: upstream output has no text prompt"));
  // Asks for one image delivered as Base64, which matches the code below: it reads
  // data[0].b64_json and nothing else.
  base::OrderedJson request = {{"model", varOr(env, "ORVEL_MASTER_IMAGE_MODEL", "gpt-image-1")},
                               {"prompt", prompt},
                               {"n", 1},
                               {"response_format", "b64_json"}};
  auto reply = replyOf<imageReply>(openAIPostJSON(ctx, env, "/images/generations", request));
  if (!reply) return base::Fail(base::Wrap(reply.error(), "orvel master image-gen"));
  if (reply->data.empty() || reply->data[0].b64_json.empty())
    return base::Fail(base::Error::New("orvel master image-gen: model returned no image"));
  return emitImage(reply->data[0].b64_json);
}

base::Result<base::Json> sttAudioToText(const base::Context& ctx, const base::Json& outputs, const Env& env) {
  auto b64 = extractAudioB64(outputs);
  if (!b64)
    return base::Fail(base::Errorf("orvel master STT: upstream output has no audio payload (expected one of {})",
                                   base::FormatList(audioOutputKeys())));
  // The multipart request carries raw bytes, and sniffAudioExt inspects them, so the Base64 has to
  // be undone before transcribe is called.
  auto audio = decodeB64Loose(*b64);
  if (!audio) return base::Fail(base::Wrap(audio.error(), "orvel master STT: audio payload is not valid base64"));
  auto text = transcribe(ctx, *audio, env);
  if (!text) return base::Fail(base::Wrap(text.error(), "orvel master STT"));
  // Blankness is tested but the text is passed on untrimmed, so " the quick brown fox " keeps its
  // spaces.
  if (base::IsBlank(*text)) return base::Fail(base::Error::New("orvel master STT: transcription returned no text"));
  return emitText(*text);
}

base::Result<base::Json> ttsTextToAudio(const base::Context& ctx, const base::Json& outputs, const Env& env) {
  std::string text = extractText(outputs);
  if (base::IsBlank(text)) return base::Fail(base::Error::New("orvel master TTS: upstream output has no text"));
  base::OrderedJson request = {{"model", varOr(env, "ORVEL_MASTER_TTS_MODEL", "tts-1")},
                               {"input", text},
                               {"voice", varOr(env, "ORVEL_MASTER_TTS_VOICE", "alloy")},
                               {"response_format", "mp3"}};
  // The reply is MP3 bytes rather than JSON, so this uses the raw call, which skips parsing and
  // has the larger reply limit.
  auto audio = openAIPostRaw(ctx, env, "/audio/speech", request);
  if (!audio) return base::Fail(base::Wrap(audio.error(), "orvel master TTS"));
  if (audio->empty()) return base::Fail(base::Error::New("orvel master TTS: endpoint returned no audio"));
  // Raw bytes are not valid JSON string content, so the audio goes into the output object as
  // Base64.
  return emitAudio(base::Base64Encode(*audio));
}

}  // namespace qel
