/*
 * Exercises the default converter executor, inside flows and by itself. The flow tests script
 * their agents through a World and take only the executor from defaultFlowDeps, so the conversion
 * step runs the real code. The remaining tests call converterEnv, converterPurpose and convert
 * directly. Each test opens a TempHome before anything else, because the vault's content decides
 * whether the bindings or a stored endpoint serve a conversion.
 */
#include "qel/qel.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "qel/flow/flow_testing.h"
#include "qel/qel_internal.h"
#include "qel/vault/vault.h"
#include "testsupport/home_testing.h"
#include "testsupport/media_testing.h"
#include "testsupport/model_testing.h"

namespace qel {
namespace {

using namespace flowtest;
using base::Json;
using testsupport::FakeModelServer;
using testsupport::ModelReply;
using Lines = std::vector<std::string>;

TEST(RunFlowTest, TheDefaultExecutorConvertsThroughTheEndpointTheBindingsName) {
  testsupport::TempHome home;  // an empty vault
  FakeModelServer srv;
  std::string mp3 = testsupport::Speech("hello", "mp3");
  ModelReply audio;
  audio.content_type = "audio/mpeg";
  audio.body = mp3;
  // Queued before the flow starts, so that the reply is waiting when the conversion asks for it.
  srv.Push("/audio/speech", audio);

  World w;
  // A gives text and B takes audio, which makes the flow put a converter between them. B returns
  // its input unchanged, so the flow's output shows exactly what the converter handed over.
  w.add("A", "", "text", [](const RunOptions&, int) { return okResult(Json{{"reply", "hello"}}); });
  w.add("B", "audio", "", [](const RunOptions& o, int) { return okResult(*o.Inputs); });
  auto deps = w.deps();
  deps.executor = defaultFlowDeps().executor;
  RunOptions opts = w.options();
  opts.Vars = {{"OPENAI_BASE_URL", srv.BaseURL()}, {"ORVEL_MASTER_TTS_VOICE", "echo"}};
  auto [res, err] = runFlowWith(deps, base::Context::Background(), {"A", "B"}, opts, {});
  ASSERT_FALSE(err) << err.message();
  // The conversion takes a number of its own in the order, which makes B the third row although it
  // is the second member.
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 orvel-master:tts.text_to_audio ok", "3 B ok"}));
  ASSERT_TRUE(res.Output);
  EXPECT_EQ((*res.Output)["media"], "audio");
  EXPECT_EQ(*base::Base64Decode((*res.Output)["audio_base64"].get<std::string>()), mp3);
  auto req = srv.Requests().at(0).json();
  // The model is sent the bare string from A's "reply" field, not the JSON object around it.
  EXPECT_EQ(req["input"], "hello");
  EXPECT_EQ(req["voice"], "echo");
}

TEST(RunFlowTest, AConverterWithoutAnEndpointStopsTheFlow) {
  testsupport::TempHome home;
  World w;
  // A's output here holds none of the image fields. No endpoint is bound either, so the message
  // expected below also fixes the order of the checks: payload first, endpoint second.
  w.add("A", "", "image");
  w.add("B");
  auto deps = w.deps();
  deps.executor = defaultFlowDeps().executor;
  auto [res, err] = runFlowWith(deps, base::Context::Background(), {"A", "B"}, w.options(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "qel: orvel master converter \"OCR (image -> text)\" (ocr.image_to_text): orvel master OCR: upstream "
            "output has no image payload (expected one of [image_base64 image_b64 image image_url])");
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 orvel-master:ocr.image_to_text failed"}));
  // Counted from 1 over the rows, conversions included: 2 is the converter, not member B.
  EXPECT_EQ(res.FailedAt, 2);

  // With an image in A's output the conversion passes the payload check and stops at the missing
  // endpoint instead.
  w.add("A", "", "image", [](const RunOptions&, int) { return okResult(Json{{"image", "iVBORw0K"}}); });
  auto again = runFlowWith(deps, base::Context::Background(), {"A", "B"}, w.options(), {});
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err.message(),
            "qel: orvel master converter \"OCR (image -> text)\" (ocr.image_to_text): orvel master OCR: no model "
            "endpoint configured (set a local model or BYOK key in the Vault so OPENAI_BASE_URL is set)");
}

TEST(ConverterExecutor, TheVaultsEndpointForThePurposeReplacesTheBindings) {
  testsupport::TempHome home;
  const std::map<std::string, std::string> bindings = {{"OPENAI_BASE_URL", "http://bound.example/v1"},
                                                       {"OPENAI_API_KEY", "bound-key"},
                                                       {"ORVEL_MASTER_TTS_VOICE", "nova"}};
  // An empty vault keeps the bindings.
  EXPECT_EQ(converterEnv("tts.text_to_audio", bindings), bindings);
  // A chat endpoint serves text recognition, not speech.
  ASSERT_TRUE(VaultAddEndpoint("", "ollama", "http://127.0.0.1:11434/v1", "", "", "llava", "", "chat"));
  EXPECT_EQ(converterEnv("tts.text_to_audio", bindings), bindings);
  auto ocr = converterEnv("ocr.image_to_text", bindings);
  // The endpoint was stored without a key, yet the bound key is still replaced, here by "local",
  // so it does not go along to the vault's address. Comparing whole maps also shows that the
  // unrelated voice binding passes through.
  EXPECT_EQ(ocr, (std::map<std::string, std::string>{{"OPENAI_BASE_URL", "http://127.0.0.1:11434/v1"},
                                                     {"OPENAI_API_KEY", "local"},
                                                     {"ORVEL_MASTER_CHAT_MODEL", "llava"},
                                                     {"ORVEL_MASTER_TTS_VOICE", "nova"}}));
  ASSERT_TRUE(VaultAddEndpoint("", "local", "http://127.0.0.1:9000/v1", "", "speech-key", "kokoro", "", "tts"));
  // The vault now holds a chat and a speech endpoint. Only the speech one may show here: no chat
  // model variable appears in the expected map.
  EXPECT_EQ(converterEnv("tts.text_to_audio", bindings),
            (std::map<std::string, std::string>{{"OPENAI_BASE_URL", "http://127.0.0.1:9000/v1"},
                                                {"OPENAI_API_KEY", "speech-key"},
                                                {"ORVEL_MASTER_TTS_MODEL", "kokoro"},
                                                {"ORVEL_MASTER_TTS_VOICE", "nova"}}));
  // A vault that cannot be read leaves the bindings to name the endpoint.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "vault.json"), "{broken", 0600));
  // The speech endpoint stored above went with the overwritten file, so the result equals the
  // bindings again, without an error.
  EXPECT_EQ(converterEnv("tts.text_to_audio", bindings), bindings);
}

TEST(ConverterExecutor, PurposesAndUnknownConverters) {
  testsupport::TempHome home;
  EXPECT_EQ(converterPurpose("ocr.image_to_text"), "chat");
  EXPECT_EQ(converterPurpose("stt.audio_to_text"), "stt");
  EXPECT_EQ(converterPurpose("tts.text_to_audio"), "tts");
  EXPECT_EQ(converterPurpose("imagegen.text_to_image"), "image");
  // An unknown id still gets a purpose; it is convert, below, that refuses it.
  EXPECT_EQ(converterPurpose("video.to_text"), "chat");
  aiConverterExecutor ex;
  converters::Converter c{"video.to_text", "Video", "video", "text", "ai"};
  // Outputs and variables are both empty, yet the error names the id, so the id is judged before
  // payload or endpoint.
  auto r = ex.convert(base::Context::Background(), c, Json::object(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "orvel master: no executor for converter \"video.to_text\"");
}

}  // namespace
}  // namespace qel
