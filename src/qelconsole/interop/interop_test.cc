// What an interop client is told of a failed run, of a run that the
// console's stopping ended while the client waited, and of a run whose
// agent was removed after the endpoint had found it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A request to each interop endpoint that runs the agent `id` (reference
// `ref`), the status it answers a failed run with, and where the failure
// text sits in that answer (a JSON pointer).
struct EndpointRun {
  std::string name;
  std::string path;
  std::string body;
  int status;
  std::string at;
};

std::vector<EndpointRun> endpointRuns(const std::string& id, const std::string& ref) {
  return {
      {"chat completions", "/v1/compat/openai/chat/completions",
       R"({"model":")" + ref + R"(","messages":[{"role":"user","content":"hi"}]})", 502, "/error/message"},
      {"MCP tool call", "/v1/interop/mcp",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + id +
           R"(","arguments":{"message":"hi"}}})",
       200, "/result/content/0/text"},
      {"A2A message", "/v1/interop/a2a/" + id + "/message",
       R"({"message":{"role":"user","parts":[{"kind":"text","text":"hi"}]}})", 200, "/status/message/parts/0/text"},
  };
}

// The failure text at `at` in the JSON answer `body`.
std::string failureAt(const std::string& body, const std::string& at) {
  auto j = base::Parse(body);
  if (!j) return "<not JSON: " + body + ">";
  auto pointer = base::Json::json_pointer(at);
  if (!j->contains(pointer) || !(*j)[pointer].is_string()) return "<nothing at " + at + ": " + body + ">";
  return (*j)[pointer].get<std::string>();
}

// The server stops while a client waits on its connection for a run: the
// run ends with the stop, and the client hears that it did not complete,
// in its endpoint's own shape, never an empty success.
TEST(InteropEndpoints, AStopWhileAClientWaitsIsToldAsAFailedRun) {
  using namespace std::chrono_literals;
  constexpr std::string_view kCancelled = "qel: run cancelled before the agent finished";
  auto check = [&](const EndpointRun& k) {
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
    EXPECT_EQ(failureAt(r.body, k.at), kCancelled);
  };
  for (const EndpointRun& k : endpointRuns("slow", "acme/slow")) {
    SCOPED_TRACE(k.name);
    check(k);
  }
}

// The agent an endpoint found is removed before its run finds it by id:
// the run's "no installed agent matches" for the id is told as the plain
// line that it was removed, in each endpoint's own shape.
TEST(InteropEndpoints, AnAgentRemovedAfterItWasFoundIsToldAsRemoved) {
  constexpr std::string_view kRemoved = "qel: acme/gone was removed while it was starting";
  // The library of this home is empty: a run by the id finds no agent, as
  // a run after the removal does.
  testsupport::TempHome home;
  qel::InstalledAgent gone;
  gone.Manifest.AgentID = "ag_gone";
  gone.Manifest.Ref = "acme/gone";
  std::vector<std::string> ran;
  DepsOf<RunDeps> d;
  d.ListInstalled = [&]() -> base::Result<qel::InstalledList> { return qel::InstalledList({gone}); };
  d.Resolve = [&](const std::string&) -> base::Result<qel::InstalledAgent> { return gone; };
  d.Run = [&](const base::Context&, const std::string& ref, const qel::RunOptions&) -> base::Result<qel::RunResult> {
    ran.push_back(ref);
    auto found = qel::ResolveInstalled(ref);
    return base::Fail(found ? base::Error::New("the library was not empty") : found.error());
  };
  ServedConsole c{d};
  const std::string json = "Content-Type: application/json";
  for (const EndpointRun& k : endpointRuns("ag_gone", "acme/gone")) {
    SCOPED_TRACE(k.name);
    auto r = c.fetch("POST", k.path, {json}, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(failureAt(r.body, k.at), kRemoved);
  }
  // A stream: its last content chunk carries it.
  auto streamed = c.fetch("POST", "/v1/compat/openai/chat/completions", {json},
                          R"({"model":"acme/gone","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("\\n[agent failed: " + std::string(kRemoved) + "]"), std::string::npos) << streamed.body;
  EXPECT_EQ(streamed.body.find("no installed agent"), std::string::npos) << streamed.body;
  EXPECT_EQ(ran, std::vector<std::string>(4, "ag_gone"));
}

}  // namespace
}  // namespace qelconsole
