// What an interop client is told of a failed run, and of a run that the
// console's stopping ended while the client waited.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/interop/interop_internal.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

TEST(InteropFailureText, KeepsTheMessageAndLeavesTheFoldersOut) {
  const std::string home = "/home/ada/.qel";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"the wrapper's exception, traceback and all",
       "ValueError: no thanks\nTraceback (most recent call last):\n  File \"/home/ada/.qel/runs/r1/main.py\", line 3, "
       "in run\n    raise ValueError(\"no thanks\")\nValueError: no thanks\n",
       "ValueError: no thanks"},
      {"a process that died with a traceback on its error stream",
       "qel: agent process exited 1: Traceback (most recent call last):\n  File \"/home/ada/.qel/runs/r2/w.py\", "
       "line 9\nKeyError: 'x'",
       "qel: agent process exited 1:\nKeyError: 'x'"},
      {"a path inside the home folder", "qel: open /home/ada/.qel/agents/abc/bundle.tgz: no such file",
       "qel: open bundle.tgz: no such file"},
      {"the home folder itself", "qel: cannot write /home/ada/.qel: read-only", "qel: cannot write ~: read-only"},
      {"a folder that only begins alike", "see /home/ada/.qelsewhere/x", "see /home/ada/.qelsewhere/x"},
      {"a plain message", "the model is busy", "the model is busy"},
      {"only a traceback header", "Traceback (most recent call last):\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(interopFailureText(c.text, home), c.want) << c.name;
  EXPECT_EQ(interopFailureText("open /home/ada/.qel/x", ""), "open /home/ada/.qel/x");
}

// The server stops while a client waits on its connection for a run: the
// run ends with the stop, and the client hears that it did not complete,
// in its endpoint's own shape, never an empty success.
TEST(InteropEndpoints, AStopWhileAClientWaitsIsToldAsAFailedRun) {
  using namespace std::chrono_literals;
  constexpr std::string_view kCancelled = "qel: run cancelled before the agent finished";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    // Where the failure text sits in the answer, as a JSON pointer.
    const char* at;
  };
  const Case cases[] = {
      {"chat completions", "/v1/compat/openai/chat/completions",
       R"({"model":"acme/slow","messages":[{"role":"user","content":"hi"}]})", 502, "/error/message"},
      {"MCP tool call", "/v1/interop/mcp",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"message":"hi"}}})", 200,
       "/result/content/0/text"},
      {"A2A message", "/v1/interop/a2a/slow/message",
       R"({"message":{"role":"user","parts":[{"kind":"text","text":"hi"}]}})", 200, "/status/message/parts/0/text"},
  };
  auto check = [&](const Case& k) {
    testsupport::TempHome home;
    qel::InstalledAgent slow;
    slow.Manifest.AgentID = "slow";
    slow.Manifest.Ref = "acme/slow";
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    DepsOf<RunDeps> d;
    d.ListInstalled = [&]() -> base::Result<qel::InstalledList> { return qel::InstalledList({slow}); };
    d.Resolve = [&](const std::string&) -> base::Result<qel::InstalledAgent> { return slow; };
    // As the runner does: the agent runs until the run's context ends.
    d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions&) -> base::Result<qel::RunResult> {
      {
        std::lock_guard<std::mutex> l(mu);
        started = true;
      }
      cv.notify_all();
      if (!ctx.WaitFor(20s)) return base::Fail(base::Error::New("the run was never cancelled"));
      return base::Fail(base::Error::New(std::string(kCancelled)));
    };
    ServedConsole c{d};
    httpserver::testing::Conn conn(c.port, 20s);
    conn.SendRequest("POST", k.path, {"Content-Type: application/json"}, k.body, c.host());
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return started; }));
    }
    std::thread stopping([&] { (void)c.http->Shutdown(10s); });
    auto r = conn.ReadResponse();
    stopping.join();
    EXPECT_EQ(r.status, k.status);
    auto j = base::Parse(r.body);
    ASSERT_TRUE(j) << r.body;
    auto at = base::Json::json_pointer(k.at);
    ASSERT_TRUE(j->contains(at)) << r.body;
    EXPECT_EQ((*j)[at], kCancelled) << r.body;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    check(k);
  }
}

}  // namespace
}  // namespace qelconsole
