// Studio in a real browser against the local test store: Debian's
// chromium, driven by playwright-core (tests/browser/studio.mjs), makes a
// project, edits it, test-runs it with a vault credential while the run
// page streams, pushes, shares and lists it. Screenshots land in
// <build>/test-output/studio-browser/.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/studio/studio_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// The driver's report lines, each wait bounded.
std::string nextLine(platform::Process& p, std::string& buf, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "error: the driver said nothing in time";
    pollfd pfd{p.stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = p.ReadOutput(p.stdout_fd(), b, sizeof b);
    if (n <= 0) return "error: the driver ended";
    buf.append(b, static_cast<size_t>(n));
  }
}

class StudioBrowser : public testsupport::StoreTest {};

TEST_F(StudioBrowser, MakeTestPushAndShareAnAgent) {
  const std::string driver = std::string(ORVEL_SOURCE_DIR) + "/tests/browser/studio.mjs";
  ASSERT_TRUE(base::PathExists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/setup.sh";
  ASSERT_TRUE(base::PathExists(std::string(ORVEL_SOURCE_DIR) + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh";
  const std::string out = std::string(ORVEL_BINARY_DIR) + "/test-output/studio-browser";
  ASSERT_TRUE(base::MkdirAll(out, 0755));

  addLinkedUser(store(), "tok-dev", "dev@example.com", "dev", true);
  Deps d = studioStoreDeps(store(), "tok-dev");
  std::vector<std::string> asked;
  d.VaultResolve = [&](const std::vector<std::string>& names) -> base::Result<std::map<std::string, std::string>> {
    asked = names;
    return std::map<std::string, std::string>{{"API_KEY", "vault-secret"}};
  };
  d.VaultRunEnv = [] { return base::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{}); };
  ServedConsole c{d};

  testsupport::TempDir dir;
  const std::string goAhead = dir.file("go");
  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {driver, "http://127.0.0.1:" + std::to_string(c.port), out, goAhead};
  spec.env = platform::CurrentEnviron();
  spec.pipe_stderr = false;
  auto proc = platform::Process::Start(std::move(spec));
  ASSERT_TRUE(proc) << proc.error().message();
  std::string buf;

  std::string live = nextLine(**proc, buf, 120s);
  ASSERT_TRUE(live.starts_with("live ")) << live;
  EXPECT_NE(live.find("thinking about cats"), std::string::npos) << live;
  EXPECT_EQ(live.find("done"), std::string::npos) << live;  // still running
  ASSERT_TRUE(base::WriteFile(goAhead, "", 0600));

  std::string done = nextLine(**proc, buf, 120s);
  ASSERT_TRUE(done.starts_with("done ")) << done;
  auto seen = base::Parse(done.substr(5));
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
  EXPECT_TRUE((*proc)->Wait());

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
  for (std::string shot : {"studio-home.png", "studio-problem.png", "studio-editor.png", "studio-run-live.png",
                           "studio-run-done.png", "studio-pushed.png", "studio-shared.png", "studio-public.png"}) {
    EXPECT_TRUE(base::PathExists(out + "/" + shot)) << shot;
  }
}

}  // namespace
}  // namespace qelconsole
