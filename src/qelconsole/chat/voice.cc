// POST "/voice/transcribe": a dictated recording turned into text by the
// user's own speech-to-text endpoint.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "qelconsole/chat/chat.h"
#include "qelconsole/chat/chat_deps.h"
#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

namespace {

void writeVoiceErr(httpserver::ResponseWriter& w, int status, const std::string& message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::Marshal(base::Json{{"error", message}}) + "\n");
}

// The recording of a dictation post, read as the body streams in: the
// first file part "audio", at most kVoiceMaxRecording bytes of it (the rest
// of a longer recording is not kept); plain values count against the
// memory budget and other file parts are dropped. An error when the body
// is not multipart, is malformed, or its values exceed the budget.
struct recording {
  bool found = false;
  std::string audio;
};

base::Result<recording> readRecording(httpserver::Request& r) {
  if (!r.read_multipart) return base::Fail(base::Errorf("request is not multipart/form-data"));
  recording rec;
  enum { kOther, kAudio, kValue } current = kOther;
  int64_t memory = 0;
  bool overBudget = false;
  auto onPart = [&](const httpserver::FormPart& p) {
    memory += static_cast<int64_t>(p.name.size());
    if (memory > kVoiceMemoryBudget) {
      overBudget = true;
      return false;
    }
    if (p.filename.empty()) {
      current = kValue;
    } else if (p.name == "audio" && !rec.found) {
      rec.found = true;
      current = kAudio;
    } else {
      current = kOther;
    }
    return true;
  };
  auto onData = [&](std::string_view data) {
    if (current == kAudio) {
      size_t room = static_cast<size_t>(kVoiceMaxRecording) - rec.audio.size();
      rec.audio.append(data.substr(0, std::min(room, data.size())));
    } else if (current == kValue) {
      memory += static_cast<int64_t>(data.size());
      if (memory > kVoiceMemoryBudget) {
        overBudget = true;
        return false;
      }
    }
    return true;
  };
  bool ok = r.read_multipart(onPart, onData);
  if (overBudget) return base::Fail(base::Errorf("multipart: message too large"));
  if (!ok) return base::Fail(base::Errorf("multipart: malformed body or body too long"));
  return rec;
}

}  // namespace

void chat::transcribe(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto rec = readRecording(r);
  if (!rec) return writeVoiceErr(w, 413, "recording too large or malformed");
  if (!rec->found) return writeVoiceErr(w, 400, "no audio in the request");
  if (rec->audio.empty()) return writeVoiceErr(w, 400, "empty recording");
  std::string audio = std::move(rec->audio);
  std::map<std::string, std::string> env;
  if (auto got = rt->vaultDeps->VaultEnvForPurpose("stt")) env = *got;
  auto base = env.find("OPENAI_BASE_URL");
  if (env.empty() || base == env.end() || base::IsBlank(base->second)) {
    return writeVoiceErr(w, 400,
                         "voice needs a speech-to-text endpoint \u2014 add one in your Vault and set its purpose to "
                         "voice-to-text (a local Whisper server or an OpenAI-compatible key both work)");
  }
  auto text = rt->chatDeps->Transcribe(r.ctx, audio, env);
  if (!text) return writeVoiceErr(w, 502, "transcription failed: " + text.error().message());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(base::Json{{"text", *text}}) + "\n");
}

}  // namespace qelconsole
