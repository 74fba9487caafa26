// The chat pages in a real browser: Debian's chromium driven by
// playwright-core (tests/browser/console_chat.mjs) against real Python
// agent processes: tokens stream into the thread, an attachment reaches
// the agent, a flow built in the flows builder answers, the thread comes
// back after a restart, and Remove works from the agent page. Screenshots
// land in <build>/test-output/console-chat/.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

TEST(ChatBrowser, ChatFlowRestartRemove) {
  testsupport::TempHome home;
  testsupport::TempDir dir;

  // One agent folder serves both installs: it streams, waits for the
  // test's go-ahead when told "wait", and answers with what it was given.
  std::string agent = base::JoinPath(dir.path(), "streamer");
  std::string goAhead = base::JoinPath(dir.path(), "go");
  ASSERT_NO_FATAL_FAILURE(writeStreamer(agent, goAhead,
                                        "    given = inputs.get('previous_output') or {}\n"
                                        "    p = given.get('prompt', '') if isinstance(given, dict) else ''\n"
                                        "    qel_stream.token('one ')\n"
                                        "    qel_stream.token('two ')\n",
                                        "p == 'wait'",
                                        "    qel_stream.token('three')\n"
                                        "    return {'answer': 'echo ' + p}\n"));
  std::string attachment = base::JoinPath(dir.path(), "notes.txt");
  ASSERT_TRUE(base::WriteFile(attachment, "attached text", 0600));

  Deps core;
  fillDefaults(core);
  auto runFolder = core.RunFolder;
  std::mutex mu;
  std::vector<std::string> installedIDs = {"id-streamer", "id-upper"};
  std::map<std::string, std::string> filesSeen;
  auto install = [](const std::string& id) {
    qel::InstalledAgent a;
    a.Manifest.AgentID = id;
    a.Manifest.Ref = id == "id-streamer" ? "acme/streamer" : "acme/upper";
    manifest::Manifest m;
    m.Inputs.Properties["prompt"] = {};
    m.Inputs.Properties["doc"].Resource = "file_url";
    m.Inputs.Required = {"prompt"};
    a.Spec = m;
    return a;
  };
  Deps d;
  d.ListInstalled = [&]() -> base::Result<std::vector<qel::InstalledAgent>> {
    std::lock_guard<std::mutex> l(mu);
    std::vector<qel::InstalledAgent> out;
    for (const auto& id : installedIDs) out.push_back(install(id));
    return out;
  };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& id : installedIDs) {
      auto a = install(id);
      if (ref == id || ref == a.Manifest.Ref) return a;
    }
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.Remove = [&](const std::string& id) -> base::Result<qel::InstalledAgent> {
    std::lock_guard<std::mutex> l(mu);
    std::erase(installedIDs, id);
    return install(id);
  };
  d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions& o) {
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [k, path] : o.Files) {
        auto data = base::ReadFile(path);
        filesSeen[k] = data ? *data : "";
      }
    }
    qel::RunOptions opts = o;
    opts.SkipDeps = true;
    return runFolder(ctx, agent, opts);
  };
  d.RunFlow = [&](const base::Context& ctx, const std::vector<std::string>& refs, const qel::RunOptions& o,
                  const qel::FlowMemberFunc& progress) {
    qel::FlowOutcome res;
    qel::RunOptions opts = o;
    opts.SkipDeps = true;
    for (size_t i = 0; i < refs.size(); i++) {
      progress(static_cast<int>(i + 1), static_cast<int>(refs.size()), refs[i]);
      auto r = runFolder(ctx, agent, opts);
      bool ok = r && r->OK;
      res.Result.Members.push_back({static_cast<int>(i + 1), refs[i], ok, r ? r->Result : std::nullopt, ""});
      if (r && r->Result) res.Result.Output = r->Result;
    }
    res.Result.OK = true;
    return res;
  };
  emptyVault(d);

  auto first = std::make_unique<ServedConsole>(d);
  const std::string nextFile = base::JoinPath(dir.path(), "next-url");
  BrowserDriver driver("console_chat.mjs", "console-chat");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + first->host(), {attachment, nextFile}));

  std::string live = driver.next(90s);
  ASSERT_TRUE(live.starts_with("live ")) << live;
  EXPECT_NE(live.find("one two"), std::string::npos) << live;
  EXPECT_EQ(first->store().get(1)->State, "running");
  ASSERT_TRUE(base::WriteFile(goAhead, "", 0600));
  std::string answered = driver.next(60s);
  ASSERT_TRUE(answered.starts_with("answered ")) << answered;
  EXPECT_NE(answered.find("echo wait"), std::string::npos) << answered;
  EXPECT_NE(answered.find("notes.txt"), std::string::npos) << answered;
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(filesSeen["doc"], "attached text");
  }
  std::string flow = driver.next(60s);
  ASSERT_TRUE(flow.starts_with("flow ")) << flow;
  EXPECT_NE(flow.find("echo go"), std::string::npos) << flow;
  EXPECT_NE(flow.find("per-agent outputs (2)"), std::string::npos) << flow;

  ASSERT_EQ(driver.next(60s), "restart");
  ASSERT_TRUE(ServerPeer::waitTasks(*first->console, 20s));
  first.reset();
  ServedConsole second{d};
  ASSERT_NO_FATAL_FAILURE(BrowserDriver::tell(nextFile, "http://" + second.host()));
  std::string restored = driver.next(60s);
  ASSERT_TRUE(restored.starts_with("restored ")) << restored;
  EXPECT_NE(restored.find("echo wait"), std::string::npos) << restored;
  EXPECT_NE(restored.find("earlier"), std::string::npos) << restored;

  std::string removed = driver.next(60s);
  ASSERT_TRUE(removed.starts_with("removed ")) << removed;
  EXPECT_NE(removed.find("/library?flash=removed+acme%2Fupper"), std::string::npos) << removed;
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots(
      {"chat-live.png", "chat-answered.png", "flows-builder.png", "flow-chat.png", "chat-restored.png", "removed.png"});
}

}  // namespace
}  // namespace qelconsole
