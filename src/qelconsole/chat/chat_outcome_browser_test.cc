// What a person sees of a run's course in a real browser (Debian's
// chromium through playwright-core, tests/browser/console_outcome.mjs),
// with real Python agent processes: the chat and the run page say that
// the environment is being prepared while it is, and a failing agent's
// message leads, with its traceback folded away and naming the agent's
// own file. Screenshots land in <build>/test-output/console-outcome/.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

void writeAgent(const std::string& dir, const std::string& name, const std::string& main_py,
                const std::string& requirements) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "agent.yaml"),
                              "name: \"" + name + "\"\ndescription: \"d\"\nversion: \"0.1.0\"\n", 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "main.py"), main_py, 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "requirements.txt"), requirements, 0600));
}

TEST(OutcomeBrowser, PreparingTheEnvironmentThenAFailureThatLeadsWithItsMessage) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::string prep = base::JoinPath(dir.path(), "prep"), fail = base::JoinPath(dir.path(), "fail");
  ASSERT_NO_FATAL_FAILURE(writeAgent(prep, "prep",
                                     "import qel_stream\ndef run(inputs):\n    qel_stream.token('hi')\n"
                                     "    return {'answer': 'ready to help'}\n",
                                     "# nothing to install yet\n"));
  ASSERT_NO_FATAL_FAILURE(
      writeAgent(fail, "fail", "def run(inputs):\n    raise ValueError('the input was empty')\n", ""));
  // The base interpreter makes the environment only once the test says
  // so, so that the pages can be seen while it is being made.
  std::string go = base::JoinPath(dir.path(), "go");
  std::string python = base::JoinPath(dir.path(), "python-held");
  ASSERT_TRUE(base::WriteFile(python,
                              "#!/bin/sh\n"
                              "if [ \"$1 $2\" = \"-m venv\" ]; then\n"
                              "  n=0\n"
                              "  while [ ! -e '" +
                                  go +
                                  "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                  "fi\n"
                                  "exec python3 \"$@\"\n",
                              0700));

  RunDeps core;
  fillRunDefaults(core);
  auto runFolder = core.RunFolder;
  auto install = [](const std::string& id) {
    qel::InstalledAgent a;
    a.Manifest.AgentID = id;
    a.Manifest.Ref = "acme/" + id.substr(3);
    manifest::Manifest m;
    m.Inputs.Properties["prompt"] = {};
    m.Inputs.Required = {"prompt"};
    a.Spec = m;
    return a;
  };
  DepsOf<RunDeps, NoVault> d;
  d.ListInstalled = [&]() -> base::Result<std::vector<qel::InstalledAgent>> {
    return std::vector<qel::InstalledAgent>{install("id-prep"), install("id-fail")};
  };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    for (const std::string id : {"id-prep", "id-fail"}) {
      auto a = install(id);
      if (ref == id || ref == a.Manifest.Ref) return a;
    }
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.Run = [&](const base::Context& ctx, const std::string& id, const qel::RunOptions& o) {
    qel::RunOptions opts = o;
    opts.Python = python;
    if (id == "id-fail") opts.SkipDeps = true;
    return runFolder(ctx, id == "id-fail" ? fail : prep, opts);
  };

  ServedConsole c{d};
  BrowserDriver driver("console_outcome.mjs", "console-outcome");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host()));

  std::string preparing = driver.next(90s);
  auto seen = lineJSON(preparing, "preparing");
  ASSERT_TRUE(seen) << preparing;
  EXPECT_EQ(reportText(*seen, "chat"), "preparing the environment");
  EXPECT_EQ(reportText(*seen, "run"), "preparing the environment");
  EXPECT_EQ(c.store().get(1)->State, "running");
  EXPECT_EQ(c.store().get(1)->TokenText, "");
  ASSERT_TRUE(base::WriteFile(go, "", 0600));

  std::string prepared = driver.next(120s);
  ASSERT_TRUE(prepared.starts_with("prepared ")) << prepared;
  EXPECT_NE(prepared.find("ready to help"), std::string::npos) << prepared;

  std::string failed = driver.next(90s);
  auto shown = lineJSON(failed, "failed");
  ASSERT_TRUE(shown) << failed;
  const std::string traceback =
      "Traceback (most recent call last):\n"
      "  File \"main.py\", line 2, in run\n"
      "    raise ValueError('the input was empty')";
  for (const char* where : {"chat", "run"}) {
    SCOPED_TRACE(where);
    const auto& f = (*shown)[where];
    EXPECT_EQ(f["message"], "ValueError: the input was empty");
    EXPECT_EQ(f["folded"], true);
    EXPECT_EQ(f["summary"], "traceback");
    EXPECT_EQ(f["messageFirst"], true);
    EXPECT_EQ(f["tracebackShown"], false);
    EXPECT_EQ(f["traceback"], traceback);
  }
  EXPECT_EQ((*shown)["opened"]["tracebackShown"], true);
  // The run record keeps the agent's text as it came, the wrapper's frame
  // (under the name the interpreter was handed it by) included.
  std::string raw = c.store().get(2)->ErrMsg;
  EXPECT_NE(raw.find("File \"" + platform::PassedFilePath() + "\""), std::string::npos) << raw;
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"chat-preparing.png", "run-preparing.png", "chat-prepared.png", "chat-failed.png",
                            "run-failed.png", "run-failed-open.png"});
}

}  // namespace
}  // namespace qelconsole
