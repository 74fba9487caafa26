// Dictation end to end: a real multipart client (curl) posts recordings to
// "/voice/transcribe" of a console whose speech-to-text endpoint is a local
// model server of ours, registered in a real vault.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"
#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/console_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/model_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

struct curlAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Runs curl with `args` against the console and reads the status, the
// content type and the body it saved.
curlAnswer curl(const testsupport::TempDir& dir, std::vector<std::string> args) {
  const std::string bodyFile = dir.file("curl-body");
  std::vector<std::string> all = {"-sS", "-o", bodyFile, "-w", "%{http_code} %{content_type}", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = std::move(all);
  spec.env = platform::CurrentEnviron();
  spec.pipe_stderr = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
  base::ScopedCancel done(cancel);
  spec.ctx = ctx;
  auto p = platform::Process::Start(std::move(spec));
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = (*p)->ReadOutput((*p)->stdout_fd(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE((*p)->Wait()) << out;
  curlAnswer a;
  size_t sp = out.find(' ');
  a.status = std::atoi(out.substr(0, sp).c_str());
  if (sp != std::string::npos) a.contentType = out.substr(sp + 1);
  auto body = base::ReadFile(bodyFile);
  a.body = body ? *body : "";
  return a;
}

TEST(VoiceTranscribe, RealMultipartClientAndModelServer) {
  ASSERT_TRUE(base::PathExists("/usr/bin/curl")) << "curl is missing: run scripts/setup.sh";
  testsupport::TempHome home;
  testsupport::TempDir dir;
  testsupport::FakeModelServer model;
  const std::string recording = dir.file("voice-1.webm");
  // A media file's first bytes, then text; made in one piece (g++ 12 sees a
  // false out-of-bounds copy in a string built by moving and appending).
  static constexpr char kAudio[] =
      "\x1a\x45\xdf\xa3"
      "webm recording bytes";
  const std::string audio(kAudio, sizeof kAudio - 1);
  ASSERT_TRUE(base::WriteFile(recording, audio, 0600));
  const std::string empty = dir.file("empty.webm");
  ASSERT_TRUE(base::WriteFile(empty, "", 0600));
  const std::string big = dir.file("big.webm");
  ASSERT_TRUE(base::WriteFile(big, std::string(kVoiceMaxRecording + 4096, 'a'), 0600));
  // Far over the budget (and over any slack a parser might allow): still
  // read up to 20 MiB, the rest ignored.
  const std::string huge = dir.file("huge.webm");
  ASSERT_TRUE(base::WriteFile(huge, std::string(30 << 20, 'b'), 0600));

  ServedConsole c;
  const std::string url = "http://" + c.host() + "/voice/transcribe";
  auto audioPart = [](const std::string& path) { return "audio=@" + path + ";filename=voice-1.webm;type=audio/webm"; };

  const std::string noEndpoint =
      "{\"error\":\"voice needs a speech-to-text endpoint \u2014 add one in your Vault and set its purpose to "
      "voice-to-text (a local Whisper server or an OpenAI-compatible key both work)\"}\n";
  // Before the vault has an endpoint: nothing reaches the model server.
  auto before = curl(dir, {"-F", audioPart(recording), url});
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, noEndpoint);
  EXPECT_TRUE(model.Requests().empty());

  ASSERT_TRUE(qel::VaultAddEndpoint("", "local", model.BaseURL(), "", "", "whisper-local", "", "stt"));
  model.Push("/audio/transcriptions", testsupport::ModelReply::JSON({{"text", "  hello from the mic \n"}}));
  model.Push("/audio/transcriptions",
             testsupport::ModelReply::JSON({{"error", {{"message", "no speech model"}}}}, 500));
  model.Push("/audio/transcriptions", testsupport::ModelReply::JSON({{"text", "long one"}}));
  model.Push("/audio/transcriptions", testsupport::ModelReply::JSON({{"text", "very long one"}}));

  struct tc {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string body;  // the whole answer, or its start when it ends in "*"
  };
  const std::vector<tc> cases = {
      {"transcribed", {"-F", audioPart(recording), "-F", "other=x", url}, 200, "{\"text\":\"hello from the mic\"}\n"},
      {"the endpoint fails", {"-F", audioPart(recording), url}, 502, "{\"error\":\"transcription failed: *"},
      {"longer than 20 MiB: cut, not refused", {"-F", audioPart(big), url}, 200, "{\"text\":\"long one\"}\n"},
      {"30 MiB: cut, not refused", {"-F", audioPart(huge), url}, 200, "{\"text\":\"very long one\"}\n"},
      {"no audio part", {"-F", "recording=@" + recording, url}, 400, "{\"error\":\"no audio in the request\"}\n"},
      {"empty recording", {"-F", audioPart(empty), url}, 400, "{\"error\":\"empty recording\"}\n"},
      {"not multipart",
       {"-H", "Content-Type: text/plain", "--data-binary", "@" + recording, url},
       413,
       "{\"error\":\"recording too large or malformed\"}\n"},
      {"cut short",
       {"-H", "Content-Type: multipart/form-data; boundary=XB", "--data-binary",
        "--XB\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.webm\"\r\n\r\nabc", url},
       413,
       "{\"error\":\"recording too large or malformed\"}\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto a = curl(dir, t.args);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.contentType, "application/json");
    if (t.body.ends_with("*")) {
      EXPECT_TRUE(a.body.starts_with(t.body.substr(0, t.body.size() - 1))) << a.body;
    } else {
      EXPECT_EQ(a.body, t.body);
    }
  }

  // What the model server was sent: the recording as "file", the model of
  // the vault's endpoint, JSON answers; the long one cut at 20 MiB.
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/audio/transcriptions");
    ASSERT_NE(r.part("model"), nullptr);
    EXPECT_EQ(r.part("model")->content, "whisper-local");
    ASSERT_NE(r.part("response_format"), nullptr);
    EXPECT_EQ(r.part("response_format")->content, "json");
    ASSERT_NE(r.part("file"), nullptr);
  }
  EXPECT_EQ(reqs[0].part("file")->content, audio);
  EXPECT_TRUE(reqs[0].part("file")->filename.starts_with("audio.")) << reqs[0].part("file")->filename;
  EXPECT_EQ(reqs[2].part("file")->content.size(), static_cast<size_t>(kVoiceMaxRecording));
  EXPECT_EQ(reqs[3].part("file")->content, std::string(kVoiceMaxRecording, 'b'));
}

}  // namespace
}  // namespace qelconsole
