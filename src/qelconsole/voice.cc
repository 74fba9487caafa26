// POST "/voice/transcribe": a dictated recording turned into text by the
// user's own speech-to-text endpoint.
#include <fcntl.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "qelconsole/chat.h"
#include "qelconsole/console.h"

namespace qelconsole {

namespace {

void writeVoiceErr(httpserver::ResponseWriter& w, int status, const std::string& message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::Marshal(base::Json{{"error", message}}) + "\n");
}

// At most `limit` bytes of the file; empty on a read failure.
std::string readAtMost(const std::string& path, int64_t limit) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(limit - out.size(), sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void Server::voiceTranscribe(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The recording is spilled to disk; a few bytes more than is read are
  // allowed through so that a longer recording is cut, not refused.
  auto form = httpserver::ParseMultipartForm(r, {kVoiceMemoryBudget, kVoiceMemoryBudget + (1 << 20)});
  if (!form) return writeVoiceErr(w, 413, "recording too large or malformed");
  auto parts = (*form)->File("audio");
  if (parts.empty()) return writeVoiceErr(w, 400, "no audio in the request");
  std::string audio = readAtMost(parts.front()->path, kVoiceMaxRecording);
  if (audio.empty()) return writeVoiceErr(w, 400, "empty recording");
  std::map<std::string, std::string> env;
  if (auto got = deps.VaultEnvForPurpose("stt")) env = *got;
  auto base = env.find("OPENAI_BASE_URL");
  if (env.empty() || base == env.end() || base::IsBlank(base->second)) {
    return writeVoiceErr(w, 400,
                         "voice needs a speech-to-text endpoint \u2014 add one in your Vault and set its purpose to "
                         "voice-to-text (a local Whisper server or an OpenAI-compatible key both work)");
  }
  auto text = deps.Transcribe(r.ctx, audio, env);
  if (!text) return writeVoiceErr(w, 502, "transcription failed: " + text.error().message());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(base::Json{{"text", *text}}) + "\n");
}

}  // namespace qelconsole
