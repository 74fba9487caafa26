// The chat pages in a real browser: Debian's chromium driven by
// playwright-core (tests/browser/console_chat.mjs) against real Python
// agent processes: tokens stream into the thread, an attachment reaches
// the agent, a flow built in the flows builder answers, the thread comes
// back after a restart, and Remove works from the agent page. Screenshots
// land in <build>/test-output/console-chat/.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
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

  RunDeps core;
  fillRunDefaults(core);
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
  DepsOf<RunDeps, StoreDeps, NoVault> d;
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

// One chat while its agent runs (tests/browser/console_chat_busy.mjs):
// Send is off and says so, a refused send keeps the message and the
// attachment with a reason that names the agent, the page says when the
// console stops answering and follows the run again when it answers, and
// a console stopped mid-run leaves the chat saying the connection is lost.
TEST(ChatBrowser, SendDuringARunKeepsTheTextAndALostConsoleIsSaid) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  // A message "waitN" holds its run until the file <go>/waitN exists.
  std::string agent = base::JoinPath(dir.path(), "streamer");
  std::string go = base::JoinPath(dir.path(), "go");
  ASSERT_TRUE(base::MkdirAll(go, 0700));
  ASSERT_NO_FATAL_FAILURE(
      writeStreamer(agent, base::JoinPath(dir.path(), "never"),
                    fmt::format("    given = inputs.get('previous_output') or {{}}\n"
                                "    p = given.get('prompt', '') if isinstance(given, dict) else ''\n"
                                "    held = os.path.join({}, p)\n"
                                "    qel_stream.token('one ')\n"
                                "    qel_stream.token('two ')\n",
                                base::Quote(go)),
                    "p.startswith('wait') and not os.path.exists(held)",
                    "    qel_stream.token('three')\n"
                    "    return {'answer': 'echo ' + p}\n"));
  std::string attachment = base::JoinPath(dir.path(), "notes.txt");
  ASSERT_TRUE(base::WriteFile(attachment, "attached text", 0600));

  RunDeps core;
  fillRunDefaults(core);
  auto runFolder = core.RunFolder;
  auto install = [] {
    qel::InstalledAgent a;
    a.Manifest.AgentID = "id-streamer";
    a.Manifest.Ref = "acme/streamer";
    manifest::Manifest m;
    m.Inputs.Properties["prompt"] = {};
    m.Inputs.Properties["doc"].Resource = "file_url";
    m.Inputs.Required = {"prompt"};
    a.Spec = m;
    return a;
  };
  DepsOf<RunDeps, NoVault> d;
  d.ListInstalled = [&]() -> base::Result<std::vector<qel::InstalledAgent>> {
    return std::vector<qel::InstalledAgent>{install()};
  };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    if (ref == "id-streamer" || ref == "acme/streamer") return install();
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions& o) {
    qel::RunOptions opts = o;
    opts.SkipDeps = true;
    return runFolder(ctx, agent, opts);
  };
  auto console = std::make_unique<ServedConsole>(d);
  BrowserDriver driver("console_chat_busy.mjs", "console-chat-busy");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + console->host(), {attachment}));
  auto release = [&](const std::string& word) { ASSERT_TRUE(base::WriteFile(base::JoinPath(go, word), "", 0600)); };

  std::string line = driver.next(120s);
  auto live = lineJSON(line, "live");
  ASSERT_TRUE(live) << line;
  EXPECT_EQ((*live)["send"]["disabled"], true);
  EXPECT_EQ((*live)["send"]["text"], "Running\u2026");
  EXPECT_EQ((*live)["send"]["title"], "A run of this chat is going; Send comes back when it ends.");
  EXPECT_EQ((*live)["before"]["disabled"], false);  // page B was drawn before the run
  // Typed while the message was on its way: not dropped with the message.
  EXPECT_EQ((*live)["typedWhileSending"], "typed while sending");
  // Typed before the page's scripts ran: kept all the same.
  EXPECT_EQ((*live)["typedEarly"], "typed before the scripts ran");

  line = driver.next(60s);
  auto refused = lineJSON(line, "refused");
  ASSERT_TRUE(refused) << line;
  EXPECT_EQ((*refused)["error"], "agent acme/streamer is already running (run #1) \u2014 wait for it to finish");
  EXPECT_EQ((*refused)["url"].get<std::string>().find("flasherr"), std::string::npos) << (*refused)["url"];
  EXPECT_EQ((*refused)["text"], "second message");
  EXPECT_EQ((*refused)["file"], "notes.txt");
  EXPECT_EQ((*refused)["send"]["disabled"], true);  // it now shows the run that holds the agent
  EXPECT_NE((*refused)["thread"].get<std::string>().find("run #1"), std::string::npos) << (*refused)["thread"];
  EXPECT_EQ(console->store().recent(10).size(), 1u);  // the refused send started nothing
  release("wait");

  line = driver.next(90s);
  auto resent = lineJSON(line, "resent");
  ASSERT_TRUE(resent) << line;
  EXPECT_EQ((*resent)["a"]["disabled"], false);
  EXPECT_EQ((*resent)["a"]["text"], "Send");
  EXPECT_EQ((*resent)["aText"], "typed during the run");
  std::string thread = (*resent)["thread"];
  EXPECT_NE(thread.find("echo second message"), std::string::npos) << thread;
  EXPECT_NE(thread.find("notes.txt"), std::string::npos) << thread;

  line = driver.next(90s);
  auto outage = lineJSON(line, "outage");
  ASSERT_TRUE(outage) << line;
  EXPECT_EQ((*outage)["whileDown"], "connection to the console lost");
  EXPECT_NE((*outage)["after"], "connection to the console lost");
  release("wait1");
  line = driver.next(90s);
  auto resumed = lineJSON(line, "resumed");
  ASSERT_TRUE(resumed) << line;
  // The tokens after the outage reached the page: the run's answer is there.
  EXPECT_NE((*resumed)["thread"].get<std::string>().find("echo wait1"), std::string::npos) << (*resumed)["thread"];
  EXPECT_EQ((*resumed)["send"]["text"], "Send");

  ASSERT_EQ(driver.next(90s), "stop");
  console.reset();  // mid-run: the run is cancelled and the server is gone
  line = driver.next(90s);
  auto lost = lineJSON(line, "lost");
  ASSERT_TRUE(lost) << line;
  EXPECT_EQ((*lost)["status"], "connection to the console lost");
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"chat-refused.png", "chat-console-lost.png", "chat-stopped.png"});
}

// A console restarted under open pages (tests/browser/console_restart.mjs):
// a launch with a key serves the pages under its browser name; it stops
// mid-run and another launch takes its port. The chat tab, the run page
// and orvel-master's page say the console was restarted and keep what was
// typed; a reload and a bookmark of the old name show the styled page with
// the way back (and the kept text); the new link opens the console again.
TEST(ChatBrowser, ARestartIsSaidAndTheWayBackIsOneStep) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "streamer");
  ASSERT_NO_FATAL_FAILURE(writeStreamer(agent, base::JoinPath(dir.path(), "never"),
                                        "    qel_stream.token('one ')\n"
                                        "    qel_stream.token('two ')\n",
                                        "True", "    return {'answer': 'late'}\n"));
  RunDeps core;
  fillRunDefaults(core);
  auto runFolder = core.RunFolder;
  auto install = [] {
    qel::InstalledAgent a;
    a.Manifest.AgentID = "id-streamer";
    a.Manifest.Ref = "acme/streamer";
    manifest::Manifest m;
    m.Inputs.Properties["prompt"] = {};
    m.Inputs.Required = {"prompt"};
    a.Spec = m;
    return a;
  };
  DepsOf<RunDeps, HostDeps, NoVault> d;
  d.ListInstalled = [&]() -> base::Result<std::vector<qel::InstalledAgent>> {
    return std::vector<qel::InstalledAgent>{install()};
  };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    if (ref == "id-streamer" || ref == "acme/streamer") return install();
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.Run = [&](const base::Context& ctx, const std::string&, const qel::RunOptions& o) {
    qel::RunOptions opts = o;
    opts.SkipDeps = true;
    return runFolder(ctx, agent, opts);
  };
  d.LaunchSecret = std::string(64, 'd');

  auto first = std::make_unique<ServedConsole>(d);
  const int port = first->port;
  const BrowserSession was = ServerPeer::runtime(*first->console)->hostDeps->Browser;
  const std::string nextFile = base::JoinPath(dir.path(), "next-url");
  BrowserDriver driver("console_restart.mjs", "console-restart");
  ASSERT_NO_FATAL_FAILURE(driver.start(fmt::format("http://{}:{}", was.host, port), {was.ticket, nextFile}));
  ASSERT_EQ(driver.next(120s), "restart");
  EXPECT_EQ(first->store().get(1)->State, "running");
  first.reset();  // mid-run: the run is cancelled and the server is gone
  ServedConsole second{d, {}, port};
  const BrowserSession now = ServerPeer::runtime(*second.console)->hostDeps->Browser;
  ASSERT_NE(now.host, was.host);

  const std::string earlier = "the console was restarted \u2014 this page is from an earlier launch";
  std::string line = driver.next(120s);
  auto said = lineJSON(line, "said");
  ASSERT_TRUE(said) << line;
  EXPECT_EQ((*said)["keptOnReload"]["afterSend"], "");
  EXPECT_EQ((*said)["keptOnReload"]["chat"], "notes typed before the restart\nsecond line");
  EXPECT_EQ((*said)["keptOnReload"]["master"], "plan my week");
  EXPECT_EQ((*said)["chat"]["status"], earlier);
  EXPECT_EQ((*said)["chat"]["note"],
            earlier +
                ", so nothing can be sent from it. What you typed stays here to copy; reload the page to see how to "
                "open the console again.");
  EXPECT_EQ((*said)["chat"]["noteShown"], true);
  EXPECT_EQ((*said)["chat"]["text"], "notes typed before the restart\nsecond line");
  // Send is no longer frozen on the run that ended with the first launch.
  EXPECT_EQ((*said)["chat"]["send"]["disabled"], false);
  EXPECT_EQ((*said)["chat"]["send"]["text"], "Send");
  EXPECT_EQ((*said)["run"], earlier + " \u2014 reload it to see how to open the console again");
  EXPECT_EQ((*said)["master"]["note"], (*said)["chat"]["note"]);
  EXPECT_EQ((*said)["master"]["text"], "plan my week");

  // The page a reload and a bookmark show: the console's look (its dark
  // background), the way back, never the loopback text; the reloaded tab
  // also holds what was typed, and copies it.
  auto expectRestartedPage = [&](const base::Json& p) {
    EXPECT_EQ(p["title"], "Console restarted \u2014 orvel-store");
    EXPECT_EQ(p["h1"], "orvel-store was restarted");
    EXPECT_EQ(p["background"], "rgb(8, 8, 12)");
    const std::string text = p["text"];
    EXPECT_NE(text.find("opens its window again"), std::string::npos) << text;
    EXPECT_NE(text.find("orvel console prints a new link after Open:"), std::string::npos) << text;
    EXPECT_EQ(text.find("loopback"), std::string::npos) << text;
    EXPECT_EQ(text.find(now.host), std::string::npos) << text;
  };
  line = driver.next(60s);
  auto reloaded = lineJSON(line, "reloaded");
  ASSERT_TRUE(reloaded) << line;
  EXPECT_EQ((*reloaded)["status"], 401);
  expectRestartedPage(*reloaded);
  EXPECT_EQ((*reloaded)["keptShown"], true);
  EXPECT_EQ((*reloaded)["kept"], base::Json::array({"notes typed before the restart\nsecond line"}));
  EXPECT_EQ((*reloaded)["copied"], "notes typed before the restart\nsecond line");

  line = driver.next(60s);
  auto bookmark = lineJSON(line, "bookmark");
  ASSERT_TRUE(bookmark) << line;
  EXPECT_EQ((*bookmark)["status"], 401);
  expectRestartedPage(*bookmark);
  EXPECT_EQ((*bookmark)["keptShown"], false);  // a tab of its own has nothing typed

  line = driver.next(60s);
  auto sent = lineJSON(line, "sent");
  ASSERT_TRUE(sent) << line;
  expectRestartedPage(*sent);
  EXPECT_EQ((*sent)["kept"], base::Json::array({"plan my week"}));

  ASSERT_NO_FATAL_FAILURE(
      BrowserDriver::tell(nextFile, fmt::format("http://{}:{}/?ticket={}", now.host, port, now.ticket)));
  line = driver.next(60s);
  auto reopened = lineJSON(line, "reopened");
  ASSERT_TRUE(reopened) << line;
  EXPECT_EQ((*reopened)["url"], fmt::format("http://{}:{}/agents/id-streamer/chat", now.host, port));
  EXPECT_EQ((*reopened)["send"]["disabled"], false);
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"chat-restarted.png", "run-restarted.png", "master-restarted.png", "restarted-page.png",
                            "restarted-bookmark.png", "reopened-chat.png"});
}

}  // namespace
}  // namespace qelconsole
