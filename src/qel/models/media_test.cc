/*
 * Checks the payload helpers directly, then runs the four converter calls and TranscribeAudio
 * against a local fake model server. The request tests follow one pattern: queue a reply for a
 * path, make the call, then compare both the returned object and the request the server recorded.
 * Replies must be pushed before the call that consumes them. Failures are mostly covered by one
 * table that also checks whether a request went out, while truncated replies, redirects and
 * cancellation have tests of their own.
 */
#include "qel/models/media.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "httpclient/testserver.h"
#include "qel/models/media_internal.h"
#include "testsupport/context_testing.h"
#include "testsupport/media_testing.h"
#include "testsupport/model_testing.h"

namespace qel {
namespace {

using base::Json;
using testsupport::FakeModelServer;
using testsupport::ModelReply;
using Env = std::map<std::string, std::string>;
using namespace internal;

using testsupport::bg;
// Spelled out again instead of using errNoModelEndpoint, so that a change to the wording makes the
// tests fail.
const std::string kNoEndpoint =
    "no model endpoint configured (set a local model or BYOK key in the Vault so OPENAI_BASE_URL is set)";

TEST(MediaPayloads, TextIsFoundByKeyThenAloneThenAsJSON) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"text", ""}, {"transcript", "said"}}, "said"},
      {Json{{"content", "c"}, {"answer", "a"}}, "a"},
      {Json{{"text", "  "}}, "  "},  // blanks count
      {Json{{"anything", "lone"}}, "lone"},
      {Json{{"anything", ""}}, ""},
      {Json{{"n", 5}}, R"({"n":5})"},
      {Json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {Json::object(), "{}"},
      {Json{{"text", 3}, {"note", {{"k", "<v>"}}}}, R"({"note":{"k":"\u003cv\u003e"},"text":3})"},
  };
  for (const auto& [outputs, want] : cases) EXPECT_EQ(extractText(outputs), want) << outputs.dump();
}

TEST(MediaPayloads, ImagesAndAudio) {
  // "image_b64" wins because of its place in the key table; the order of entries in the object
  // plays no part.
  EXPECT_EQ(extractImageB64(Json{{"image", "AAA"}, {"image_b64", "BBB"}}), "BBB");
  EXPECT_EQ(extractImageB64(Json{{"url", "data:image/jpeg;base64,/9j/4A"}}), "/9j/4A");
  EXPECT_EQ(extractImageB64(Json{{"image_url", "https://x/y.png"}, {"url", "z"}}), "https://x/y.png");
  // An empty string and a number are both passed over, which leaves no payload at all rather than
  // an empty one.
  EXPECT_EQ(extractImageB64(Json{{"image_base64", ""}, {"image", 7}}), std::nullopt);
  EXPECT_EQ(extractAudioB64(Json{{"audio", "data:audio/wav;base64,UklG;base64,x"}}), "UklG;base64,x");
  // Audio has no address keys to fall back on, unlike images.
  EXPECT_EQ(extractAudioB64(Json{{"url", "AAAA"}}), std::nullopt);
  EXPECT_EQ(stripDataURI("plain"), "plain");
}

TEST(MediaPayloads, Base64) {
  EXPECT_EQ(decodeB64Loose(" aGk= \n"), "hi");
  EXPECT_EQ(decodeB64Loose("aGk"), "hi");
  EXPECT_EQ(decodeB64Loose("aGVs\r\nbG8="), "hello");
  // In turn: the URL-safe alphabet, a lone character that no padding can complete, '=' in the
  // middle, and a character outside the alphabet. The check stops at the common prefix, so the
  // reported position is not fixed here.
  for (const char* bad : {"-_-_", "a", "aG=k", "a!b="}) {
    auto r = decodeB64Loose(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "illegal base64 data at input byte ")) << bad;
  }
}

TEST(MediaPayloads, AudioIsSniffedFromItsBytes) {
  // Several rows sit on a boundary: 0xE0 is the lowest second byte the MP3 test accepts,
  // "....ftyp" has exactly the eight bytes needed, and in "...ftyp" the tag starts one byte too
  // early.
  const std::pair<std::string, std::string> crafted[] = {
      {std::string("\x1a\x45\xdf\xa3rest", 8), "webm"},
      {"OggS....", "ogg"},
      {"RIFF....", "wav"},
      {"ID3", "mp3"},
      {std::string("\xff\xe0", 2), "mp3"},
      {std::string("\xff\xd0", 2), "webm"},
      {"....ftypM4A ", "m4a"},
      {"....ftyp", "m4a"},
      {"...ftyp", "webm"},
      {"x", "webm"},
      {"", "webm"},
  };
  for (const auto& [bytes, want] : crafted) EXPECT_EQ(sniffAudioExt(bytes), want) << base::Quote(bytes);
  // Real recordings.
  EXPECT_EQ(sniffAudioExt(testsupport::Speech("hello", "wav")), "wav");
  EXPECT_EQ(sniffAudioExt(testsupport::Speech("hello", "ogg")), "ogg");
  EXPECT_EQ(sniffAudioExt(testsupport::Speech("hello", "mp3")), "mp3");
  // FLAC has no rule of its own and takes the fallback extension.
  EXPECT_EQ(sniffAudioExt(testsupport::Speech("hello", "flac")), "webm");
}

// GoogleTest builds a new fixture for each test, so every test starts with a server that has
// recorded nothing, and Requests().at(0) is that test's first request.
class MediaCallTest : public ::testing::Test {
 protected:
  // The added slash makes the path checks below prove the trimming: without it in post,
  // "/v1/chat/completions" would arrive with a doubled slash.
  Env env() { return {{"OPENAI_BASE_URL", srv.BaseURL() + "/"}, {"OPENAI_API_KEY", "sk-media-123456"}}; }
  FakeModelServer srv;
};

TEST_F(MediaCallTest, OCRSendsTheImageAndReturnsTheText) {
  std::string png = base::Base64Encode(testsupport::PNG(4, 3));
  srv.Push("/chat/completions",
           ModelReply::JSON(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", " INVOICE 42 "}}}}}}}));
  Env e = env();
  e["ORVEL_MASTER_VISION_MODEL"] = "vision-x";
  auto r = ocrImageToText(bg, Json{{"image_base64", png}}, e);
  ASSERT_TRUE(r) << r.error().message();
  // The model's text is returned with its surrounding spaces, since OCR does not trim.
  EXPECT_EQ(*r, (Json{{"text", " INVOICE 42 "}, {"media", "text"}}));
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-media-123456");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Compares the whole body, so an added, missing or renamed field fails the test as well as a
  // wrong value.
  EXPECT_EQ(
      req.json(),
      (Json{{"model", "vision-x"},
            {"messages",
             {{{"role", "user"},
               {"content",
                {{{"type", "text"}, {"text", "Extract all text from this image. Return only the text, no commentary."}},
                 {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png}}}}}}}}}}));
  // The payload decodes back to the PNG that was sent.
  std::string url = req.json()["messages"][0]["content"][1]["image_url"]["url"];
  // 22 is the length of "data:image/png;base64,": 5 for "data:", 9 for "image/png" and 8 for
  // ";base64,".
  EXPECT_EQ(*base::Base64Decode(url.substr(22)), testsupport::PNG(4, 3));

  // A JPEG data URI goes out as its Base64, labelled PNG.
  srv.Push("/chat/completions", ModelReply::JSON(Json{{"choices", {{{"message", {{"content", ""}}}}}}}));
  r = ocrImageToText(bg, Json{{"image", "data:image/jpeg;base64,/9j/4AAQ"}}, env());
  ASSERT_TRUE(r) << r.error().message();
  // Empty content is a success for OCR; an image may simply hold no text.
  EXPECT_EQ((*r)["text"], "");
  // The second call uses a fresh env() without the model variable, so the default model is
  // expected.
  EXPECT_EQ(srv.Requests().at(1).json()["model"], "gpt-4o-mini");
  EXPECT_EQ(srv.Requests().at(1).json()["messages"][0]["content"][1]["image_url"]["url"],
            "data:image/png;base64,/9j/4AAQ");
}

TEST_F(MediaCallTest, ImageGeneration) {
  std::string png = base::Base64Encode(testsupport::PNG(2, 2, 0xff0000));
  srv.Push("/images/generations", ModelReply::JSON(Json{{"data", {{{"b64_json", png}}}}}));
  // "reply" is one of the later text keys, and the spaces around the prompt must reach the
  // endpoint unchanged.
  auto r = imageGenTextToImage(bg, Json{{"reply", " a red square "}}, env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"image_base64", png}, {"media", "image"}}));
  EXPECT_EQ(srv.Requests().at(0).json(),
            (Json{{"model", "gpt-image-1"}, {"prompt", " a red square "}, {"n", 1}, {"response_format", "b64_json"}}));
  // Empty outputs are the prompt "{}", which is not blank.
  srv.Push("/images/generations", ModelReply::JSON(Json{{"data", {{{"b64_json", png}}}}}));
  ASSERT_TRUE(imageGenTextToImage(bg, Json::object(), env()));
  EXPECT_EQ(srv.Requests().at(1).json()["prompt"], "{}");
}

TEST_F(MediaCallTest, SpeechToTextSendsTheRecordingAsAFile) {
  std::string wav = testsupport::Speech("the quick brown fox");
  srv.Push("/audio/transcriptions", ModelReply::JSON(Json{{"text", " the quick brown fox "}, {"language", "en"}}));
  Env e = env();
  e["ORVEL_MASTER_STT_MODEL"] = "whisper-large";
  // Without its padding, and inside a data URI.
  std::string b64 = base::TrimRight(base::Base64Encode(wav), '=');
  auto r = sttAudioToText(bg, Json{{"audio_b64", "data:audio/wav;base64," + b64}}, e);
  ASSERT_TRUE(r) << r.error().message();
  // The untrimmed transcript is intended here; the TranscribeAudio test below expects the trimmed
  // form.
  EXPECT_EQ(*r, (Json{{"text", " the quick brown fox "}, {"media", "text"}}));
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.path, "/v1/audio/transcriptions");
  EXPECT_TRUE(base::HasPrefix(req.header("content-type"), "multipart/form-data; boundary="));
  EXPECT_EQ(req.header("authorization"), "Bearer sk-media-123456");
  // Two text fields and the file, with nothing else added to the form.
  ASSERT_EQ(req.parts.size(), 3u);
  const auto* file = req.part("file");
  ASSERT_TRUE(file);
  // The extension comes from the decoded bytes, because the data URI's "audio/wav" was cut off
  // before sniffing.
  EXPECT_EQ(file->filename, "audio.wav");
  EXPECT_EQ(file->content_type, "application/octet-stream");
  EXPECT_EQ(file->content, wav);
  ASSERT_TRUE(req.part("model"));
  EXPECT_EQ(req.part("model")->content, "whisper-large");
  // An empty file name shows that the model went out as a plain form field rather than as a file.
  EXPECT_EQ(req.part("model")->filename, "");
  ASSERT_TRUE(req.part("response_format"));
  EXPECT_EQ(req.part("response_format")->content, "json");
}

TEST_F(MediaCallTest, TextToSpeechReturnsTheAudioBytes) {
  std::string mp3 = testsupport::Speech("hello there", "mp3");
  ModelReply audio;
  audio.content_type = "audio/mpeg";
  audio.body = mp3;
  srv.Push("/audio/speech", audio);
  Env e = env();
  e["ORVEL_MASTER_TTS_VOICE"] = "nova";
  // The input has the shape that emitText produces, so this also shows that the extra "media"
  // entry does not disturb the search for the text.
  auto r = ttsTextToAudio(bg, Json{{"text", "hello there"}, {"media", "text"}}, e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["media"], "audio");
  EXPECT_EQ(r->size(), 2u);
  std::string b64 = (*r)["audio_base64"];
  // Decoding the result and comparing it with the served bytes shows that the binary audio
  // survives the request and the encoding.
  EXPECT_EQ(*base::Base64Decode(b64), mp3);
  EXPECT_EQ(srv.Requests().at(0).json(),
            (Json{{"model", "tts-1"}, {"input", "hello there"}, {"voice", "nova"}, {"response_format", "mp3"}}));
}

TEST_F(MediaCallTest, Failures) {
  // One byte over the raw limit of 32 << 20 = 33554432, the smallest reply that must be refused.
  std::string big(kRawReplyBytes + 1, 'a');
  // A case without a reply must fail before any request is sent. An empty `want` means that just
  // the error's prefix is compared, and env_override replaces entries of env() by key.
  struct Case {
    std::string name;
    std::string path;
    std::optional<ModelReply> reply;
    std::function<base::Result<Json>(const Env&)> call;
    std::string want;
    Env env_override;
  };
  auto ocr = [](const Env& e) { return ocrImageToText(bg, Json{{"image", "AAAA"}}, e); };
  auto gen = [](const Env& e) { return imageGenTextToImage(bg, Json{{"text", "cat"}}, e); };
  auto stt = [](const Env& e) { return sttAudioToText(bg, Json{{"audio", "UklGRg=="}}, e); };
  auto tts = [](const Env& e) { return ttsTextToAudio(bg, Json{{"text", "hi"}}, e); };
  ModelReply raw_big;
  raw_big.content_type = "audio/mpeg";
  raw_big.body = big;
  ModelReply json_big;
  // The text alone fills the limit, and the surrounding {"text":""} adds 11 bytes, so the reply is
  // too large although it is valid JSON.
  json_big.body = "{\"text\":\"" + std::string(kJSONReplyBytes, 'x') + "\"}";
  ModelReply empty_audio;
  empty_audio.content_type = "audio/mpeg";
  // The expected messages are complete strings, so they also fix the order of wrapping: the step's
  // prefix first, then the stage that failed, then the cause. The base address "//" counts as no
  // endpoint once its slashes are trimmed. "-_8" has three characters, so it is padded and decoded
  // a second time before byte 0 is reported.
  const std::vector<Case> cases = {
      {"no endpoint", "", std::nullopt, ocr, "orvel master OCR: " + kNoEndpoint, {{"OPENAI_BASE_URL", "//"}}},
      {"no image", "", std::nullopt,
       [](const Env& e) {
         return ocrImageToText(bg, Json{{"text", "x"}}, e);
       },
       "orvel master OCR: upstream output has no image payload (expected one of [image_base64 image_b64 image "
       "image_url])"},
      {"no choices", "/chat/completions", ModelReply::JSON(Json{{"choices", Json::array()}}), ocr,
       "orvel master OCR: model returned no choices"},
      {"a reply that is not JSON", "/chat/completions",
       ModelReply{200, "text/html", {}, "<html>", {}, {}, false, false}, ocr, ""},
      {"a reply of the wrong shape", "/chat/completions", ModelReply::JSON(Json{{"choices", "many"}}), ocr,
       "orvel master OCR: decode model response: json: cannot read string into field ocrReply.choices (an array)"},
      {"no prompt", "", std::nullopt,
       [](const Env& e) {
         return imageGenTextToImage(bg, Json{{"text", " "}}, e);
       },
       "orvel master image-gen: upstream output has no text prompt"},
      {"no image back", "/images/generations", ModelReply::JSON(Json{{"data", {{{"b64_json", ""}}}}}), gen,
       "orvel master image-gen: model returned no image"},
      {"no data back", "/images/generations", ModelReply::JSON(Json::object()), gen,
       "orvel master image-gen: model returned no image"},
      {"no audio", "", std::nullopt,
       [](const Env& e) {
         return sttAudioToText(bg, Json{{"text", "x"}}, e);
       },
       "orvel master STT: upstream output has no audio payload (expected one of [audio_base64 audio_b64 audio])"},
      {"URL-safe audio", "", std::nullopt,
       [](const Env& e) {
         return sttAudioToText(bg, Json{{"audio", "-_8"}}, e);
       },
       "orvel master STT: audio payload is not valid base64: illegal base64 data at input byte 0"},
      {"a blank transcript", "/audio/transcriptions", ModelReply::JSON(Json{{"text", " \n"}}), stt,
       "orvel master STT: transcription returned no text"},
      {"a transcript too large", "/audio/transcriptions", json_big, stt,
       fmt::format("orvel master STT: read model reply: the reply is larger than {} bytes", kJSONReplyBytes)},
      {"no text to speak", "", std::nullopt,
       [](const Env& e) {
         return ttsTextToAudio(bg, Json{{"text", ""}}, e);
       },
       "orvel master TTS: upstream output has no text"},
      {"refused", "/audio/speech", ModelReply::JSON(Json{{"error", {{"message", "bad key"}}}}, 401), tts,
       R"(orvel master TTS: model endpoint returned HTTP 401: {"error":{"message":"bad key"}})"},
      {"no audio back", "/audio/speech", empty_audio, tts, "orvel master TTS: endpoint returned no audio"},
      {"audio too large", "/audio/speech", raw_big, tts,
       fmt::format("orvel master TTS: read model reply: the reply is larger than {} bytes", kRawReplyBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) srv.Push(c.path, *c.reply);
    Env e = env();
    for (const auto& [k, v] : c.env_override) e[k] = v;
    // All cases share one server, so the number of requests is taken as a difference rather than a
    // total.
    size_t before = srv.Requests().size();
    auto r = c.call(e);
    ASSERT_FALSE(r);
    // The rest of this message is the JSON parser's own wording, which the table leaves open.
    if (c.want.empty()) {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), "orvel master OCR: decode model response: "))
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Exactly one request where a reply was queued also shows that a failed call is not retried.
    EXPECT_EQ(srv.Requests().size() - before, c.reply ? 1u : 0u);
  }
}

TEST_F(MediaCallTest, AReplyCutShortFailsInsteadOfReturningPartOfIt) {
  // The header promises 100000 bytes but the connection delivers a few. The status is 200 and the
  // body is not empty, so neither of those checks would notice; the short read itself has to fail
  // the call.
  httpclient::testing::RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 100000\r\n\r\nID3 some audio");
  auto r = ttsTextToAudio(bg, Json{{"text", "hi"}}, {{"OPENAI_BASE_URL", raw.URL("/v1")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "orvel master TTS: read model reply: unexpected EOF");
}

TEST_F(MediaCallTest, RedirectsAreNotFollowedAndCancellingEndsTheCall) {
  ModelReply moved;
  moved.status = 302;
  moved.content_type = "text/plain";
  moved.body = "elsewhere";
  // The target is on the same server, so following the redirect would be recorded as a second
  // request and break the count below.
  moved.headers = {{"Location", srv.BaseURL() + "/audio/speech"}};
  srv.Push("/images/generations", moved);
  auto r = imageGenTextToImage(bg, Json{{"text", "cat"}}, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "orvel master image-gen: model endpoint returned HTTP 302: elsewhere");
  EXPECT_EQ(srv.Requests().size(), 1u);

  auto [ctx, cancel] = base::WithCancel(bg);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto c = ttsTextToAudio(ctx, Json{{"text", "hi"}}, env());
  ASSERT_FALSE(c);
  // The cause must stay recognisable through the "orvel master TTS" wrapping, so that callers can
  // tell cancellation from an endpoint failure.
  EXPECT_TRUE(c.error().Is(base::ErrCanceled));
  EXPECT_TRUE(base::HasPrefix(c.error().message(), "orvel master TTS: Post ")) << c.error().message();
}

TEST_F(MediaCallTest, TranscribeAudio) {
  auto none = TranscribeAudio(bg, "", env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "orvel master STT: no audio to transcribe");
  // The empty-audio check has to come before any request.
  EXPECT_TRUE(srv.Requests().empty());

  std::string ogg = testsupport::Speech("voice note", "ogg");
  srv.Push("/audio/transcriptions", ModelReply::JSON(Json{{"text", "  voice note\n"}}));
  auto r = TranscribeAudio(bg, ogg, env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "voice note");
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.part("file")->filename, "audio.ogg");
  EXPECT_EQ(req.part("file")->content, ogg);
  EXPECT_EQ(req.part("model")->content, "whisper-1");

  srv.Push("/audio/transcriptions", ModelReply::JSON(Json{{"text", "   "}}));
  // Covers two rules at once: a blank transcript is returned as "" without an error, and a
  // recording with unknown first bytes is named "audio.webm".
  r = TranscribeAudio(bg, "x", env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(srv.Requests().at(1).part("file")->filename, "audio.webm");

  // Failures come back without a prefix.
  r = TranscribeAudio(bg, ogg, {});
  ASSERT_FALSE(r);
  // The exact comparison shows that no "orvel master STT" prefix was added, in contrast to the "no
  // endpoint" case of the failure table.
  EXPECT_EQ(r.error().message(), kNoEndpoint);
}

}  // namespace
}  // namespace qel
