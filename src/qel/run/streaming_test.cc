#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "agentrun/envelope.h"
#include "agentrun/wrapper.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "qel/run/streaming_internal.h"
#include "testsupport/detached_testing.h"
#include "testsupport/files_testing.h"

namespace qel {
namespace {

// A run folder holding the wrapper and one agent file.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::WriteFile(dir_ + "/wrapper.py", agentrun::WrapperSource, 0600)); }

  // The process of the wrapper running `agent` with `input` on stdin.
  platform::ProcessSpec agent(const std::string& code, const std::string& input = "{}") {
    EXPECT_TRUE(base::WriteFile(dir_ + "/agent.py", code, 0600));
    platform::ProcessSpec s;
    s.program = "python3";
    s.args = {"-u", dir_ + "/wrapper.py", dir_ + "/agent.py"};
    s.env = {"PATH=" + std::string(getenv("PATH")), "PYTHONDONTWRITEBYTECODE=1"};
    s.dir = dir_;
    s.stdin_data = input;
    return s;
  }
  // A process that runs a shell script, for exact control of the bytes.
  static platform::ProcessSpec shell(const std::string& script) {
    platform::ProcessSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.env = {"PATH=/usr/bin:/bin"};
    return s;
  }

  testsupport::TempDir tmp_{"qel-stream-test-"};
  std::string dir_ = tmp_.path();
};

std::string describe(const Event& e) {
  if (e.Kind == "progress") return "progress:" + e.Stage + ":" + std::to_string(e.Pct);
  if (e.Kind == "log") return "log/" + e.Stream + ":" + e.Text;
  return e.Kind + ":" + e.Text;
}

TEST_F(StreamingTest, AgentEventsArriveInOrderAndTheEnvelopeDecodes) {
  std::vector<std::string> got;
  eventSink sink([&](const Event& e) {
    EXPECT_EQ(e.MemberRef, "");
    EXPECT_EQ(e.MemberOrder, 0);
    got.push_back(describe(e));
  });
  auto out = runStreaming(agent(R"(
import sys, qel_stream
def run(inputs):
    qel_stream.progress("loading", 40)
    qel_stream.token("Hel")
    qel_stream.token("lo")
    print("plain line")
    qel_stream.log("from the agent")
    qel_stream.progress("done")
    return {"echo": inputs["previous_output"], "n": 3}
)",
                                R"({"previous_output":{"q":"hi"},"step_config":{},"bindings":{}})"),
                          sink);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"progress:loading:40", "token:Hel", "token:lo", "log/stdout:plain line",
                                           "log/stdout:from the agent", "progress:done:-1"}));
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_TRUE(env->OK);
  EXPECT_EQ((*env->Output)["echo"]["q"], "hi");
  // Event lines are not captured: only the plain line and the envelope.
  EXPECT_EQ(base::Split(base::TrimSpace(out.stdout_capture), "\n").size(), 2u);
}

// The run reads both streams and writes the input on the caller's thread:
// while the agent runs, this process has no thread more than before, also
// when the input is larger than the pipe and the agent writes more than its
// output pipe holds before it reads any input (its module loads first).
TEST_F(StreamingTest, ARunStartsNoThreadEvenWithLargeInputAndOutputBeforeReading) {
  for (size_t blob : {size_t{10}, size_t{3} << 20}) {
    SCOPED_TRACE(blob);
    size_t before = testsupport::ThreadCount(), most = 0;
    int lines = 0;
    eventSink sink([&](const Event& e) {
      most = std::max(most, testsupport::ThreadCount());
      if (e.Kind == "log" && e.Text == std::string(1000, 'm')) lines++;
    });
    base::Json input = {{"previous_output", {{"blob", std::string(blob, 'b')}}}, {"bindings", base::Json::object()}};
    auto out = runStreaming(agent(R"(
import sys, qel_stream
for i in range(3000):
    qel_stream.log("m" * 1000)
    sys.stderr.write("e%d\n" % i)
def run(inputs):
    return {"n": len(inputs["previous_output"]["blob"])}
)",
                                  input.dump()),
                            sink);
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(lines, 3000);
    EXPECT_EQ(most, before);
    auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ((*env->Output)["n"], blob);
  }
}

// Cancelled while the agent streams tokens: the run ends with the kill,
// and the process the agent started is killed with it.
TEST_F(StreamingTest, ACancelMidStreamKillsTheAgentAndWhatItStarted) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto spec = agent(R"PY(
import subprocess, qel_stream
def run(inputs):
    p = subprocess.Popen(["/bin/sleep", "120"])
    qel_stream.log("child %d" % p.pid)
    while True:
        qel_stream.token("t")
)PY");
  spec.ctx = ctx;
  pid_t child = 0;
  int tokens = 0;
  eventSink sink([&, c = cancel](const Event& e) {
    if (base::HasPrefix(e.Text, "child ")) child = static_cast<pid_t>(std::stol(e.Text.substr(6)));
    if (e.Kind == "token" && ++tokens == 100) c();
  });
  auto out = runStreaming(spec, sink);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "signal: killed");
  EXPECT_GE(tokens, 100);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testsupport::EndsWithin(child, std::chrono::seconds(10)));
  cancel();
}

// An agent that closes its standard output and goes on: the run waits for
// it, reads its standard error to the end, and reports what it left.
TEST_F(StreamingTest, AnAgentThatClosesStdoutEarlyIsStillWaitedFor) {
  std::vector<std::string> got;
  eventSink sink([&](const Event& e) { got.push_back(describe(e)); });
  auto out = runStreaming(shell("echo '{\"ok\":true}'; exec 1>&-; i=0; while [ $i -lt 50 ]; do echo $i >&2; "
                                "i=$((i+1)); done; exit 3"),
                          sink);
  ASSERT_TRUE(out.err);
  ASSERT_NE(out.err.As<platform::ExitInfo>(), nullptr);
  EXPECT_EQ(out.err.As<platform::ExitInfo>()->code, 3);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), "log/stderr:49");
  EXPECT_EQ(out.stdout_capture, "{\"ok\":true}\n");
}

TEST_F(StreamingTest, AnAgentThatRaisesGivesTheFailureEnvelopeWithItsTraceback) {
  eventSink sink(nullptr);
  auto out = runStreaming(agent("def run(inputs):\n    raise ValueError('bad input')\n"), sink);
  ASSERT_FALSE(out.err);
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->OK);
  EXPECT_TRUE(base::HasPrefix(env->Error, "ValueError: bad input\nTraceback (most recent call last):")) << env->Error;
  EXPECT_NE(env->Error.find("agent.py"), std::string::npos);
}

TEST_F(StreamingTest, TheEventCapPassesTenThousandAndOneNotice) {
  int tokens = 0, notices = 0, calls = 0;
  std::string notice;
  eventSink sink([&](const Event& e) {
    calls++;
    if (e.Kind == "token") tokens++;
    if (e.Kind == "log") notices++, notice = e.Text;
  });
  auto out = runStreaming(agent(R"(
import qel_stream
def run(inputs):
    for i in range(10005):
        qel_stream.token("t")
    return {"done": True}
)"),
                          sink);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(tokens, 10000);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(calls, 10001);
  EXPECT_EQ(notice, "(event stream truncated — the agent emitted more than 10000 events)");
  EXPECT_TRUE(sink.dropped());
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->OK);
}

TEST_F(StreamingTest, ALargeResultEnvelopeIsReadWhole) {
  eventSink sink(nullptr);
  auto out = runStreaming(agent("def run(inputs):\n    return {'blob': 'x' * (300 * 1024)}\n"), sink);
  ASSERT_FALSE(out.err);
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ((*env->Output)["blob"].get<std::string>().size(), 300u * 1024);
}

TEST_F(StreamingTest, HeldObjectLineIsLoggedOnlyWhenALaterLineShowsItWasNoEnvelope) {
  std::vector<std::string> got;
  eventSink sink([&](const Event& e) { got.push_back(describe(e)); });
  auto out = runStreaming(shell("printf '{\"a\":1}\\n'; printf '{\"qel_event\":\"token\",\"text\":\"x\"}\\n'; "
                                "printf 'after\\r\\n'; printf '\\n'; printf '{\"ok\":true}\\n\\n'; "
                                "printf '{\"qel_event\":\"token\",\"text\":\"y\"}\\n'"),
                          sink);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(got, (std::vector<std::string>{"token:x", "log/stdout:{\"a\":1}", "log/stdout:after", "token:y"}));
  EXPECT_EQ(out.stdout_capture, "{\"a\":1}\nafter\n\n{\"ok\":true}\n\n");
}

TEST_F(StreamingTest, StderrIsLoggedAndItsCaptureIsBounded) {
  int logged = 0;
  eventSink sink([&](const Event& e) {
    EXPECT_EQ(e.Stream, "stderr");
    logged++;
  });
  // 1000 lines of 99 bytes plus a line end, with blank lines between.
  auto out = runStreaming(
      shell("i=0; while [ $i -lt 1000 ]; do printf '%099d\\n\\n' $i >&2; i=$((i+1)); done; echo '{\"ok\":true}'"),
      sink);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(logged, 1000);
  // Lines are added while fewer than 65536 bytes are held.
  EXPECT_GE(out.stderr_text.size(), 65536u - 200);
  EXPECT_LT(out.stderr_text.size(), 65536u + 101);
}

TEST_F(StreamingTest, NoCallbackCapturesTheSame) {
  eventSink sink(nullptr);
  EXPECT_FALSE(sink.enabled());
  auto out = runStreaming(shell("echo hello; echo oops >&2; echo '{\"ok\":true}'"), sink);
  EXPECT_EQ(out.stdout_capture, "hello\n{\"ok\":true}\n");
  EXPECT_EQ(out.stderr_text, "oops");
}

TEST_F(StreamingTest, StartFailureAndExitStatusArriveAsErrors) {
  eventSink sink(nullptr);
  platform::ProcessSpec missing;
  missing.program = "/nonexistent/python";
  auto out = runStreaming(missing, sink);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "fork/exec /nonexistent/python: no such file or directory");

  auto exited = runStreaming(shell("echo '{\"ok\":true}'; exit 2"), sink);
  ASSERT_TRUE(exited.err);
  ASSERT_NE(exited.err.As<platform::ExitInfo>(), nullptr);
  EXPECT_EQ(exited.err.As<platform::ExitInfo>()->code, 2);
}

TEST_F(StreamingTest, AGrandchildHoldingStdoutDoesNotOutliveTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto spec = agent(R"PY(
import subprocess, sys, time, qel_stream
def run(inputs):
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    qel_stream.log("started")
    time.sleep(120)
    return {}
)PY");
  spec.ctx = ctx;
  // The context ends once the grandchild runs.
  eventSink sink([&, c = cancel](const Event& e) {
    if (e.Text == "started") c();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = runStreaming(spec, sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "signal: killed");
  EXPECT_TRUE(ctx.Done());
  cancel();
}

// The agent starts a helper in a session of its own that keeps the agent's
// stdout and stderr open, then returns, or keeps running until the test
// ends the context.
TEST_F(StreamingTest, AHelperThatLeftTheGroupDoesNotKeepTheStreamsOpen) {
  const std::string blob(50000, 'x');  // fits in a pipe: all of it is there when the agent ends
  struct Case {
    const char* name;
    bool busy_pump;  // the stdout pump is held in the callback until the grace has run out
    bool stays;      // the agent keeps running; the context ends it
    bool leaves;     // the agent moves itself into this process's group
  };
  const Case cases[] = {
      {"the agent returns", false, false, false},
      {"the agent returns while the pump is busy", true, false, false},
      {"the context ends a running agent", false, true, false},
      {"the context ends a running agent that left its group", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DetachedHelper helper(dir_ + "/helper.pid");
    auto spec = agent(std::string(testsupport::kStartDetachedHelperPy) + R"PY(
import os, sys, time, qel_stream
def run(inputs):
    start_helper()
    if inputs["previous_output"].get("leave"):
        os.setpgid(0, os.getpgid(os.getppid()))
    qel_stream.log("pid %d" % os.getpid())
    if inputs["previous_output"].get("stay"):
        time.sleep(120)
    sys.stderr.write("bye\n")
    return {"blob": "x" * 50000}
)PY",
                      base::Json{{"previous_output", {{"stay", c.stays}, {"leave", c.leaves}}}}.dump());
    spec.env.push_back("HELPER_PID_FILE=" + helper.pid_file());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    spec.ctx = ctx;
    eventSink sink([&, cancel = cancel](const Event& e) {
      if (!base::HasPrefix(e.Text, "pid ")) return;
      if (c.stays) return cancel();
      if (!c.busy_pump) return;
      pid_t pid = static_cast<pid_t>(std::stol(e.Text.substr(4)));
      // Ended (the run reaps it only once this callback returns): stay busy
      // until a grace counted from its end has certainly run out.
      EXPECT_TRUE(testsupport::EndsWithin(pid, std::chrono::seconds(30)));
      std::this_thread::sleep_for(2 * platform::kOutputGrace);
    });
    helper.Arm(std::chrono::seconds(40));
    auto out = runStreaming(spec, sink);
    helper.Disarm();
    cancel();
    EXPECT_TRUE(helper.started());
    EXPECT_FALSE(helper.fired()) << "the run waited for the helper";
    if (c.stays) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.message(), "signal: killed");
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.stderr_text, "bye");
    auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ((*env->Output)["blob"], blob);
  }
}

TEST(ScanLines, SplitsOnLineFeedAndTrimsCarriageReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = "a\r\nb\n\nc\r\r\n" + std::string(300000, 'z') + "\nlast";
  std::thread w([&] {
    (void)!::write(fds[1], data.data(), data.size());
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  scanLines(fds[0], [&](std::string_view l) { lines.emplace_back(l); });
  w.join();
  ::close(fds[0]);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  EXPECT_EQ(lines[4].size(), 300000u);  // longer than the line buffer, still read whole
  EXPECT_EQ(lines[5], "last");
}

}  // namespace
}  // namespace qel
