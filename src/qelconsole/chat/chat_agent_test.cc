// Chat sends over real HTTP to a real Python agent: attachments of every
// kind reach the agent whole (text as it is, anything else as a data URI
// that decodes to the same bytes), and a run cut off by the console's
// closing is neither stored nor shown as a crash.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/runs.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Reports, for each binding it is given, what it decoded: the text's
// digest, or the data URI's media type and the digest of its bytes.
constexpr const char* kInspector = R"PY(
import base64, hashlib, os, time, qel_stream
def run(inputs):
    given = inputs.get('previous_output') or {}
    if given.get('prompt') == 'wait':
        qel_stream.log('started')
        time.sleep(120)
    out = {}
    for name, value in (inputs.get('bindings') or {}).items():
        if name not in ('noise', 'picture', 'sound', 'notes'):
            continue
        if value.startswith('data:') and ';base64,' in value:
            head, data = value[5:].split(';base64,', 1)
            raw = base64.b64decode(data, validate=True)
            out[name] = {'kind': 'data', 'type': head, 'size': len(raw), 'sha256': hashlib.sha256(raw).hexdigest()}
        else:
            raw = value.encode('utf-8')
            out[name] = {'kind': 'text', 'size': len(raw), 'sha256': hashlib.sha256(raw).hexdigest()}
    return {'answer': 'inspected', 'files': out}
)PY";

// Runs a tool and fails the test when it does not succeed.
void runTool(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = platform::CurrentEnviron();
  auto p = platform::Process::Start(std::move(spec));
  ASSERT_TRUE(p) << program << ": " << p.error().message();
  char buf[4096];
  while ((*p)->ReadOutput((*p)->stdout_fd(), buf, sizeof buf) > 0) {
  }
  ASSERT_TRUE((*p)->Wait()) << program;
}

class ChatAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = dir_.file("inspector");
    ASSERT_TRUE(base::MkdirAll(agent_, 0700));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(agent_, "agent.yaml"),
                                "name: \"inspector\"\ndescription: \"inspects\"\nversion: \"0.1.0\"\n", 0600));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(agent_, "main.py"), kInspector, 0600));
    RunDeps core;
    fillRunDefaults(core);
    auto runFolder = core.RunFolder;
    deps_.Resolve = [](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      if (ref != "id-inspector" && ref != "acme/inspector") return base::Fail(base::Error::New("no such agent"));
      qel::InstalledAgent a;
      a.Manifest.AgentID = "id-inspector";
      a.Manifest.Ref = "acme/inspector";
      manifest::Manifest m;
      m.Inputs.Properties["prompt"] = {};
      for (const char* f : {"noise", "picture", "sound", "notes"}) m.Inputs.Properties[f].Resource = "file_url";
      m.Inputs.Required = {"prompt"};
      a.Spec = m;
      return a;
    };
    deps_.Run = [runFolder, dir = agent_](const base::Context& ctx, const std::string&, const qel::RunOptions& o) {
      qel::RunOptions opts = o;
      opts.SkipDeps = true;
      return runFolder(ctx, dir, opts);
    };
  }

  // Waits (bounded) until run `id` has ended.
  static runRecord waitEnded(runStore& s, int64_t id) {
    auto rec = waitRun(
        s, id, [](const runRecord& r) { return r.ended(); }, 120s);
    return rec ? *rec : runRecord{};
  }

  testsupport::TempHome home_;
  testsupport::TempDir dir_;
  std::string agent_;
  DepsOf<RunDeps, NoVault> deps_;
};

TEST_F(ChatAgentTest, AttachmentsOfEveryKindArriveWhole) {
  // Random bytes of exactly the limit, a PNG and a short WAV made by real
  // tools, and a UTF-8 text.
  std::string noise = base::RandomBytes(5 << 20);
  const std::string png = dir_.file("dot.png"), wav = dir_.file("beep.wav");
  // The PNG's compressed pixels hold bytes of every value.
  runTool("python3",
          {"-c",
           "import struct, sys, zlib, random\n"
           "w, h = 16, 16\n"
           "rows = b''.join(b'\\0' + bytes(random.randrange(256) for _ in range(w * 3)) for _ in range(h))\n"
           "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
           "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, "
           "2, 0, 0, 0))"
           " + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))\n",
           png});
  runTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.2", "sine", "440"});
  auto pngBytes = base::ReadFile(png);
  auto wavBytes = base::ReadFile(wav);
  ASSERT_TRUE(pngBytes && wavBytes);
  ASSERT_FALSE(base::ValidUTF8(*pngBytes) && pngBytes->find('\0') == std::string::npos);
  const std::string notes = "plain notes \u00e9\u00e8 \U0001F600\nsecond line\n";

  ServedConsole c{deps_};
  auto r = c.fetch("POST", "/agents/id-inspector/chat", {kMultipart},
                   multipart({{"in_prompt", "", "look"},
                              {"file_noise", "noise.bin", noise},
                              {"file_picture", "dot.png", *pngBytes, "image/png"},
                              {"file_sound", "beep.wav", *wavBytes, "audio/wav"},
                              {"file_notes", "notes.txt", notes, "text/plain"}}));
  ASSERT_EQ(r.status, 303) << r.body;
  ASSERT_EQ(r.header("Location"), "/agents/id-inspector/chat");
  runRecord rec = waitEnded(c.store(), 1);
  ASSERT_EQ(rec.State, "succeeded") << rec.ErrMsg;
  ASSERT_TRUE(rec.Output);
  const base::Json& files = (*rec.Output)["files"];

  struct want {
    const char* name;
    const std::string* bytes;
    const char* kind;
    const char* type;
  };
  const want wants[] = {
      {"noise", &noise, "data", "application/octet-stream"},  // no type in the upload
      {"picture", &*pngBytes, "data", "image/png"},
      {"sound", &*wavBytes, "data", "audio/wav"},
      {"notes", &notes, "text", nullptr},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(files.contains(w.name)) << files.dump();
    const base::Json& f = files[w.name];
    EXPECT_EQ(f["kind"], w.kind);
    if (w.type) {
      EXPECT_EQ(f["type"], w.type);
    }
    EXPECT_EQ(f["size"], w.bytes->size());
    EXPECT_EQ(f["sha256"], base::Sha256Hex(*w.bytes));
  }
  // In the composer's order of the fields.
  EXPECT_EQ(rec.Attachments, (std::vector<std::string>{"noise.bin", "notes.txt", "dot.png", "beep.wav"}));
}

TEST_F(ChatAgentTest, ARunCutOffByClosingIsNotStored) {
  std::shared_ptr<runStore> runs;
  {
    ServedConsole c{deps_};
    runs = ServerPeer::storePtr(*c.console);
    auto r = c.fetch("POST", "/agents/id-inspector/chat", {kMultipart}, multipart({{"in_prompt", "", "wait"}}));
    ASSERT_EQ(r.status, 303) << r.body;
    // Until the agent says it runs.
    auto rec = waitRun(
        *runs, 1, [](const runRecord& r) { return r.ended() || r.Status == "started"; }, 120s);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->State, "running") << rec->ErrMsg;
    ASSERT_EQ(rec->Status, "started") << "the agent never started";
  }  // the console closes: the run is cancelled
  auto rec = runs->get(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "failed");
  EXPECT_EQ(rec->ErrMsg, kRunStoppedText);

  // After the restart the thread has nothing of it: no failed turn, no
  // empty error.
  ServedConsole again{deps_};
  auto thread = again.fetch("GET", "/agents/id-inspector/chat/thread");
  EXPECT_EQ(thread.status, 200);
  EXPECT_NE(thread.body.find("No conversation yet"), std::string::npos) << thread.body;
  EXPECT_EQ(thread.body.find("failed"), std::string::npos) << thread.body;
  EXPECT_EQ(thread.body.find("exited"), std::string::npos) << thread.body;
}

}  // namespace
}  // namespace qelconsole
