// Studio in a real browser against the local test store: Debian's
// chromium, driven by playwright-core (tests/browser/studio.mjs), makes a
// project, edits it, test-runs it with a vault credential while the run
// page streams, pushes, shares and lists it. Screenshots land in
// <build>/test-output/studio-browser/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qel/studio/studio.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio_testing.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

class StudioBrowser : public testsupport::StoreTest {};

TEST_F(StudioBrowser, MakeTestPushAndShareAnAgent) {
  addLinkedUser(store(), "tok-dev", "dev@example.com", "dev", true);
  DepsOf<StoreDeps, VaultDeps, NoVault> d = studioStoreDeps(store(), "tok-dev");
  std::vector<std::string> asked;
  d.VaultResolve = [&](const std::vector<std::string>& names) -> base::Result<std::map<std::string, std::string>> {
    asked = names;
    return std::map<std::string, std::string>{{"API_KEY", "vault-secret"}};
  };
  ServedConsole c{d};

  testsupport::TempDir dir;
  const std::string goAhead = dir.file("go");
  BrowserDriver driver("studio.mjs", "studio-browser");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {goAhead}));

  std::string live = driver.next(120s);
  ASSERT_TRUE(live.starts_with("live ")) << live;
  EXPECT_NE(live.find("thinking about cats"), std::string::npos) << live;
  EXPECT_EQ(live.find("done"), std::string::npos) << live;  // still running
  ASSERT_TRUE(base::WriteFile(goAhead, "", 0600));

  std::string done = driver.next(120s);
  auto seen = lineJSON(done, "done");
  ASSERT_TRUE(seen) << done;
  EXPECT_EQ((*seen)["created"], "Created. It already runs; edit it, then press Test.");
  EXPECT_EQ((*seen)["saved"], "Saved.");
  EXPECT_NE((*seen)["problem"].get<std::string>().find("not_a_key"), std::string::npos) << (*seen)["problem"];
  EXPECT_NE((*seen)["valid"].get<std::string>().find("Valid and ready"), std::string::npos);
  EXPECT_EQ((*seen)["added"], "Created helpers.py.");
  EXPECT_EQ((*seen)["deleted"], "Deleted helpers.py.");
  std::string run = (*seen)["run"];
  EXPECT_NE(run.find("succeeded"), std::string::npos) << run;
  EXPECT_NE(run.find("\"key_from_vault\": true"), std::string::npos) << run;
  EXPECT_EQ(asked, std::vector<std::string>{"API_KEY"});
  EXPECT_NE((*seen)["pushed"].get<std::string>().find("Pushed dev/browser-bot 0.1.0 (release 1)."), std::string::npos)
      << (*seen)["pushed"];
  EXPECT_NE((*seen)["shared"].get<std::string>().find("Shared with 2 address(es)."), std::string::npos);
  EXPECT_NE((*seen)["grants"].get<std::string>().find("friend@example.com"), std::string::npos);
  EXPECT_EQ((*seen)["listed"], "Listed in the public store.");
  EXPECT_TRUE(driver.wait());

  // The store holds what the pages did.
  auto mine = store().client("tok-dev").MyAgents(base::Context::Background());
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->Agents.size(), 1u);
  EXPECT_EQ(mine->Agents[0].Ref, "dev/browser-bot");
  EXPECT_EQ(mine->Agents[0].ReleaseSeq, 1);
  EXPECT_EQ(mine->Agents[0].Visibility, "public");
  auto grants = store().client("tok-dev").Grants(base::Context::Background(), mine->Agents[0].AgentID);
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->Count, 2);
  driver.expectScreenshots({"studio-home.png", "studio-problem.png", "studio-editor.png", "studio-run-live.png",
                            "studio-run-done.png", "studio-pushed.png", "studio-shared.png", "studio-public.png"});
}

// Typed code is never thrown away (tests/browser/studio_unsaved.mjs):
// "Test it" saves unsaved text first through the save and its checks, and
// leaving the editor with unsaved text asks.
TEST(StudioUnsavedBrowser, TestItSavesFirstAndLeavingAsks) {
  testsupport::TempHome home;
  auto made = qel::CreateStudioProject("unsaved-bot", "");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string inference = made->Dir + "/inference.py";
  ServedConsole c{DepsOf<NoVault>{}};

  BrowserDriver driver("studio_unsaved.mjs", "studio-unsaved");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {"unsaved-bot"}));
  std::string line = driver.next(240s);
  auto seen = lineJSON(line, "done");
  ASSERT_TRUE(seen) << line;
  const std::string code = "def run(inputs):\n    return {\"answer\": \"the new code ran\"}\n";

  // The refused save ran nothing and left the text in the editor.
  EXPECT_NE((*seen)["refused"].get<std::string>().find("a module can be at most 64 KiB"), std::string::npos)
      << (*seen)["refused"];
  EXPECT_EQ((*seen)["refusedURL"].get<std::string>().find("/runs/"), std::string::npos);
  EXPECT_EQ((*seen)["keptRefused"], true);
  EXPECT_EQ((*seen)["buttonBack"], "Test it");
  EXPECT_EQ((*seen)["noteShown"], true);
  // The edit was saved, then run: one run only, with the new code.
  std::string run = (*seen)["run"];
  EXPECT_NE(run.find("the new code ran"), std::string::npos) << run;
  EXPECT_NE(run.find("succeeded"), std::string::npos) << run;
  EXPECT_EQ(c.store().recent(10).size(), 1u);
  EXPECT_EQ((*seen)["kept"], code);

  // Leaving with unsaved text asks, by a link and by back.
  const std::string ask = "confirm: Your changes to inference.py are not saved. Leave without saving them?";
  EXPECT_EQ((*seen)["linkAsked"], ask);
  EXPECT_NE((*seen)["linkStayed"].get<std::string>().find("file=inference.py"), std::string::npos);
  EXPECT_EQ((*seen)["linkKept"], true);
  EXPECT_TRUE((*seen)["backAsked"].get<std::string>().starts_with("beforeunload")) << (*seen)["backAsked"];
  EXPECT_NE((*seen)["backStayed"].get<std::string>().find("file=inference.py"), std::string::npos);
  EXPECT_EQ((*seen)["leaveAsked"], ask);
  // Agreeing to leave dropped the unsaved line; Save kept its text.
  EXPECT_EQ((*seen)["afterLeave"], code);
  EXPECT_EQ((*seen)["saved"], code + "# saved\n");
  EXPECT_EQ(base::ReadFile(inference).value_or(""), code + "# saved\n");
  EXPECT_EQ((*seen)["unexpected"], base::Json::array());
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"unsaved-refused.png", "unsaved-run.png", "unsaved-asks.png"});
}

}  // namespace
}  // namespace qelconsole
