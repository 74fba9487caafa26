// The console in a real browser: Debian's chromium, driven by the npm
// package playwright-core (tests/browser/console_run.mjs), signs in
// through the pages against the local test store, then follows a run of a
// real agent on its run page until the done frame. Screenshots land in
// <build>/test-output/console-browser/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/settings/settings.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

class BrowserTest : public testsupport::StoreTest {};

TEST_F(BrowserTest, SignInThenFollowARunToDone) {
  testsupport::ScopedEnv env;
  env.Set("QEL_API_URL", store().URL());
  store().Admin("/_admin/email_code", {{"code", "123456"}});

  // An agent that streams two tokens, waits for the test's go-ahead (a
  // file), then streams the rest and answers.
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "streamer");
  std::string goAhead = base::JoinPath(dir.path(), "go");
  ASSERT_NO_FATAL_FAILURE(writeStreamer(agent, goAhead,
                                        "    qel_stream.token('one ')\n"
                                        "    qel_stream.progress('thinking', 40)\n"
                                        "    qel_stream.token('two ')\n",
                                        "True",
                                        "    qel_stream.token('three')\n"
                                        "    qel_stream.log('almost <done>')\n"
                                        "    return {'answer': 'done </script>'}\n"));

  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole c{account};
  const std::string url = "http://127.0.0.1:" + std::to_string(c.port);

  // The driver reports on its standard output; it takes the run to open
  // from a file that the test writes.
  const std::string runFile = base::JoinPath(dir.path(), "run-id");
  BrowserDriver driver("console_run.mjs", "console-browser");
  ASSERT_NO_FATAL_FAILURE(driver.start(url, {"Browser@Example.com", "123 456", runFile}));

  ASSERT_EQ(driver.next(90s), "signed-in");
  auto cfg = qel::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Email, "browser@example.com");

  runRequest req{"run", {"streamer"}, {"studio:" + agent}, "", "", {}};
  auto rec = ServerPeer::startRun(*c.console, req, [&](const base::Context& ctx, int64_t id) {
    qel::RunOptions o;
    o.SkipDeps = true;
    o.OnEvent = eventRecorder(std::shared_ptr<runStore>(&c.store(), [](runStore*) {}), id);
    return outcomeOf(ServerPeer::runtime(*c.console)->runDeps->RunFolder(ctx, agent, o));
  });
  ASSERT_TRUE(rec);
  ASSERT_NO_FATAL_FAILURE(BrowserDriver::tell(runFile, std::to_string(rec->ID)));

  std::string live = driver.next(60s);
  ASSERT_TRUE(live.starts_with("live ")) << live;
  EXPECT_NE(live.find("one two"), std::string::npos) << live;
  EXPECT_EQ(c.store().get(rec->ID)->State, "running");
  ASSERT_TRUE(base::WriteFile(goAhead, "", 0600));

  std::string done = driver.next(60s);
  auto report = lineJSON(done, "done");
  ASSERT_TRUE(report) << done;
  const auto& events = (*report)["events"];
  ASSERT_FALSE(events.empty());
  std::string tokens, kinds;
  for (const auto& e : events) {
    kinds += e["type"].get<std::string>() + " ";
    if (e["type"] == "token") tokens += base::Parse(e["data"].get<std::string>())->at("text").get<std::string>();
  }
  // The page received the run's events in order, then the done frame. The
  // page shows what had arrived when it was served and streams from there,
  // so on a slow machine the stream may begin later in the run.
  const std::string allKinds = "token progress token token log done ";
  EXPECT_TRUE(std::string("one two three").ends_with(tokens) && !tokens.empty()) << tokens;
  EXPECT_TRUE(allKinds.ends_with(kinds) && kinds.ends_with("token log done ")) << kinds;
  EXPECT_EQ(events.back()["data"], "{\"state\":\"done\"}");
  std::string page = (*report)["page"];
  EXPECT_NE(page.find("succeeded"), std::string::npos) << page;
  // The output is shown as the text it holds, not as JSON escapes.
  EXPECT_NE(page.find("\"answer\": \"done </script>\""), std::string::npos) << page;
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"run-done.png"});
}

}  // namespace
}  // namespace qelconsole
