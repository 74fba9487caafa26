// The Vault page in a real browser: Debian's chromium driven by
// playwright-core (tests/browser/console_vault.mjs) over the real vault in
// a temporary home, with a local model server of the test's own.
// Screenshots land in <build>/test-output/console-vault/.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qel/vault/vault.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

TEST(VaultBrowser, KeyAndTestedEndpointListedWithoutSecrets) {
  testsupport::TempHome home;

  // The local model server: its model list, and the key it was asked with.
  std::string gotAuth;
  std::mutex mu;
  auto models = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(models);
  const std::string modelBase = "http://127.0.0.1:" + std::to_string((*models)->port()) + "/v1";
  httpserver::Server modelServer([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.path != "/v1/models") return httpserver::NotFound(w);
    {
      std::lock_guard<std::mutex> l(mu);
      gotAuth = r.header.Get("Authorization");
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"object":"list","data":[{"id":"llama3.2"},{"id":" qwen2 "}]})");
  });
  modelServer.Start(std::move(*models));

  ServedConsole c;
  BrowserDriver driver("console_vault.mjs", "console-vault");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {modelBase}));
  std::string out = driver.rest(150s);
  EXPECT_TRUE(driver.wait()) << out;
  auto report = lineJSON(out, "done");
  ASSERT_TRUE(report) << out;

  // No secret anywhere in the source.
  expectTextsWithout(*report, {"added", "tested", "saved", "removed"}, "SECRET");
  const std::string added = (*report)["added"];
  EXPECT_NE(added.find("saved GROQ_API_KEY to your vault"), std::string::npos);
  EXPECT_NE(added.find("https://api.groq.com/openai/v1"), std::string::npos);
  const std::string tested = (*report)["tested"];
  EXPECT_NE(tested.find("Reachable \u2014 serving llama3.2, qwen2"), std::string::npos);
  EXPECT_NE(tested.find("value=\"" + modelBase + "\""), std::string::npos);  // the form came back as typed
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(gotAuth, "Bearer sk-localSECRETkey0002");
  }
  const std::string saved = (*report)["saved"];
  EXPECT_NE(saved.find("Connected local models"), std::string::npos);
  EXPECT_NE(saved.find(modelBase), std::string::npos);
  const std::string removed = (*report)["removed"];
  EXPECT_NE(removed.find("removed OPENAI_BASE_URL"), std::string::npos);
  EXPECT_EQ(removed.find("Connected local models"), std::string::npos);

  // The vault holds the key alone.
  auto list = qel::VaultList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "GROQ_API_KEY");
  EXPECT_EQ((*list)[0].Purpose, "chat");
  driver.expectScreenshots({"vault-endpoint-saved.png"});
  (void)modelServer.Shutdown(5000ms);
}

// At 800 pixels wide (tests/browser/console_vault_narrow.mjs) the stored
// keys and the connected models stay inside their cards, long labels,
// addresses and notes included, and every row's button is on the screen.
TEST(VaultBrowser, TablesStayInTheirCardsAt800Pixels) {
  testsupport::TempHome home;
  ASSERT_TRUE(qel::VaultAdd("SERVICE_WITH_A_RATHER_LONG_NAME_API_KEY", "openai", "sk-narrow-1234567890",
                            "a note that runs on: " + std::string(60, 'n'), "", "gpt-4o-mini-2024-07-18"));
  ASSERT_TRUE(qel::VaultAdd("GROQ_API_KEY", "groq", "gsk-narrow-1234567890", "", "", ""));
  ASSERT_TRUE(qel::VaultAddEndpoint("", "ollama", "http://127.0.0.1:11434/v1/with/a/long/path/for/the/models", "", "",
                                    "llama3.2:latest", "", ""));
  ServedConsole c;
  BrowserDriver driver("console_vault_narrow.mjs", "console-vault-narrow");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host()));
  std::string out = driver.rest(120s);
  EXPECT_TRUE(driver.wait()) << out;
  auto report = lineJSON(out, "done");
  ASSERT_TRUE(report) << out;
  const double viewport = (*report)["viewport"];
  EXPECT_EQ(viewport, 800);
  EXPECT_LE((*report)["pageWidth"].get<double>(), viewport);  // nothing makes the page scroll sideways
  std::set<std::string> seen;
  for (const auto& t : (*report)["tables"]) {
    const std::string id = t["id"];
    seen.insert(id);
    ASSERT_TRUE(t["card"].is_object()) << id << " is in no card";
    const double left = t["card"]["left"], right = t["card"]["right"];
    EXPECT_GE(t["table"]["left"].get<double>(), left) << id;
    EXPECT_LE(t["table"]["right"].get<double>(), right) << id;
    EXPECT_LE(right, viewport) << id;
    ASSERT_FALSE(t["buttons"].empty()) << id;
    for (const auto& b : t["buttons"]) {
      EXPECT_GE(b["left"].get<double>(), left) << id << " " << b["text"];
      EXPECT_LE(b["right"].get<double>(), right) << id << " " << b["text"];
      EXPECT_GT(b["width"].get<double>(), 0) << id << " " << b["text"];
    }
  }
  EXPECT_TRUE(seen.count("key-rows")) << out;
  EXPECT_TRUE(seen.count("endpoints")) << out;
  driver.expectScreenshots({"vault-800.png"});
}

}  // namespace
}  // namespace qelconsole
