// The pages as a new user sees them, in a real browser: Debian's chromium
// driven by playwright-core (tests/browser/console_pages.mjs). A library of
// a dozen agents (one with a non-ASCII name, one with a description of
// 600 characters), the chat composer, the Studio editor of a folder that
// does not validate, Studio's new-agent form, every kind of confirmed form,
// and the destructive buttons' style at 1280×800. Screenshots land in
// <build>/test-output/console-pages/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "qel/studio/studio.h"
#include "qel/vault/vault.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

class PagesBrowser : public testsupport::StoreTest {};

qel::InstalledAgent install(const std::string& id, const std::string& ref, bool withFiles) {
  qel::InstalledAgent a;
  a.Manifest.AgentID = id;
  a.Manifest.Ref = ref;
  a.Manifest.Version = "0.1.0";
  a.Manifest.Description = "Does one thing well, on this machine.";
  manifest::Manifest m;
  m.Inputs.Properties["prompt"].Description = "What should it do?";
  m.Inputs.Required = {"prompt"};
  if (withFiles) {
    m.Inputs.Properties["doc"].Resource = "file_url";
    m.Inputs.Properties["scan"].Resource = "file_url";
  }
  a.Spec = m;
  return a;
}

TEST_F(PagesBrowser, ConfirmOnceFontsIconsDisabledSidebarAndPattern) {
  // A dozen installs; "été-summarizer" starts with a character of two bytes.
  std::mutex mu;
  std::vector<qel::InstalledAgent> installed;
  for (int i = 1; i <= 11; i++) {
    std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    installed.push_back(install("id-" + n, "acme/agent-" + n, false));
  }
  // One description of 600 characters, words and one unbroken run.
  std::string longDescription;
  while (longDescription.size() < 540) longDescription += "Reads every page and keeps what matters. ";
  longDescription.resize(540);
  longDescription += std::string(60, 'x');
  installed[2].Manifest.Description = longDescription;
  installed.push_back(install("id-ete", "acme/\u00e9t\u00e9-summarizer", true));
  std::vector<std::string> removed;

  addLinkedUser(store(), "tok-dev", "dev@example.com", "dev", true);
  DepsOf<StoreDeps, RunDeps> d = studioStoreDeps(store(), "tok-dev");
  d.ListInstalled = [&]() -> base::Result<std::vector<qel::InstalledAgent>> {
    std::lock_guard<std::mutex> l(mu);
    return installed;
  };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& a : installed) {
      if (a.Manifest.AgentID == ref || a.Manifest.Ref == ref) return a;
    }
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.Remove = [&](const std::string& id) -> base::Result<qel::InstalledAgent> {
    std::lock_guard<std::mutex> l(mu);
    removed.push_back(id);
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      if (it->Manifest.AgentID != id) continue;
      qel::InstalledAgent a = *it;
      installed.erase(it);
      return a;
    }
    return base::Fail(base::Error::New("qel: agent not installed"));
  };
  d.SharedList = [](const base::Context&) {
    return base::Result<std::vector<qel::SharedAgent>>(std::vector<qel::SharedAgent>{});
  };
  // A key in the real vault of the test's home, and a Studio project whose
  // agent.yaml does not validate.
  ASSERT_TRUE(qel::VaultAdd("old-key", "openai", "sk-test-1234567890", "", "", ""));
  auto project = qel::CreateStudioProject("broken-bot", "");
  ASSERT_TRUE(project) << project.error().message();
  ASSERT_TRUE(base::WriteFile(base::JoinPath(project->Dir, "agent.yaml"),
                              "name: broken-bot\nversion: 0.1.0\nnot_a_key: 1\n", 0600));

  ServedConsole c{d};
  const std::string url = "http://127.0.0.1:" + std::to_string(c.port);
  BrowserDriver driver("console_pages.mjs", "console-pages");
  ASSERT_NO_FATAL_FAILURE(driver.start(url));
  std::string line = driver.next(180s);
  ASSERT_TRUE(line.starts_with("report ")) << line;
  EXPECT_TRUE(driver.wait());
  auto parsed = base::Parse(line.substr(7));
  ASSERT_TRUE(parsed) << line;
  const base::Json& rep = *parsed;

  // Every request of every page went to this console, fonts included.
  ASSERT_FALSE(rep["requests"].empty());
  for (const auto& r : rep["requests"]) {
    std::string s = r.get<std::string>();
    EXPECT_TRUE(s.find(" " + url + "/") != std::string::npos && s.find(" " + url + "/") == s.find(' '))
        << "left the machine: " << s;
  }
  for (const auto& [name, p] : rep["pages"].items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p["emoji"], "") << "an emoji is drawn as text";
    std::set<std::string> fonts;
    for (const auto& f : p["fonts"]) fonts.insert(f.get<std::string>());
    EXPECT_TRUE(fonts.contains("Space Grotesk 400")) << p["fonts"].dump();
    EXPECT_TRUE(fonts.contains("JetBrains Mono 400")) << p["fonts"].dump();
    for (const auto& i : p["icons"]) {
      EXPECT_GT(i["w"].get<int>(), 0) << i.dump();
      EXPECT_GT(i["shapes"].get<int>(), 0) << i.dump();
      EXPECT_NE(i["named"], "") << "an icon without a name: " << i.dump();
    }
  }

  // Icons: the composer's attachments and microphone, and the greyed
  // paperclip of a text-only agent, are drawings with names.
  EXPECT_EQ(rep["chat"]["micName"], "Dictate");
  EXPECT_TRUE(rep["chat"]["micIcon"].get<bool>());
  EXPECT_EQ(rep["chat"]["micText"], "");
  EXPECT_EQ(rep["pages"]["chat"]["icons"].size(), 3u) << rep["pages"]["chat"].dump();  // two files, the mic
  const auto& textOnly = rep["pages"]["chatTextOnly"]["icons"];
  ASSERT_EQ(textOnly.size(), 2u) << textOnly.dump();
  EXPECT_EQ(textOnly[0]["named"], "This agent accepts text only \u2014 no file attachments.");

  // The sidebar spans the long library, and its navigation stays in view.
  const auto& lib = rep["library"];
  EXPECT_GT(lib["pageHeight"].get<int>(), lib["viewport"].get<int>()) << "the library is not long: " << lib.dump();
  EXPECT_GE(lib["sidebarHeight"].get<int>(), lib["pageHeight"].get<int>() - 1) << lib.dump();
  EXPECT_TRUE(lib["navInView"].get<bool>());
  // Avatars: the first character, whatever its size, on the agent's hue.
  ASSERT_EQ(lib["avatars"].size(), 12u);
  std::set<std::string> backgrounds;
  bool sawEte = false;
  for (const auto& a : lib["avatars"]) {
    backgrounds.insert(a["background"].get<std::string>());
    EXPECT_NE(a["letter"], "\xef\xbf\xbd");
    sawEte = sawEte || a["letter"] == "\u00e9";
  }
  EXPECT_TRUE(sawEte) << lib["avatars"].dump();
  EXPECT_GE(backgrounds.size(), 4u) << "avatars share one colour: " << lib["avatars"].dump();

  // Disabled controls look disabled.
  const auto& dis = rep["disabled"];
  for (const char* b : {"test", "push"}) {
    SCOPED_TRACE(b);
    ASSERT_TRUE(dis[b].is_object()) << dis.dump();
    EXPECT_TRUE(dis[b]["disabled"].get<bool>());
    EXPECT_LT(dis[b]["opacity"].get<double>(), 0.7);
    EXPECT_EQ(dis[b]["cursor"], "not-allowed");
  }
  EXPECT_FALSE(dis["save"]["disabled"].get<bool>());
  EXPECT_EQ(dis["save"]["opacity"].get<double>(), 1.0);

  // The browser enforces the name pattern.
  const auto& pat = rep["pattern"];
  EXPECT_TRUE(pat["mismatch"].get<bool>()) << pat.dump();
  EXPECT_EQ(pat["sentBad"], 0);
  EXPECT_TRUE(pat["stayed"].get<bool>());
  EXPECT_TRUE(pat["goodValid"].get<bool>());
  EXPECT_TRUE(pat["landed"].get<std::string>().starts_with("/studio/good-name-2")) << pat.dump();

  // The long description's card is clamped to three lines (the full text
  // is its title), so it is no taller than two lines more than a card
  // with a one-line description.
  const auto& clamp = rep["clamp"];
  ASSERT_TRUE(clamp["long"].is_object()) << clamp.dump();
  const double lineHeight = clamp["long"]["lineHeight"].get<double>();
  EXPECT_TRUE(clamp["long"]["clipped"].get<bool>()) << clamp.dump();
  EXPECT_LE(clamp["long"]["desc"].get<double>(), 3 * lineHeight + 1) << clamp.dump();
  EXPECT_LE(clamp["long"]["card"].get<double>(), clamp["shortest"].get<double>() + 2 * lineHeight + 1) << clamp.dump();
  EXPECT_EQ(clamp["long"]["title"], longDescription);
  EXPECT_EQ(clamp["long"]["length"], 600);

  // Destructive buttons share one style, and it is not the main action's
  // gradient.
  const auto& danger = rep["danger"];
  ASSERT_EQ(danger.size(), 6u) << danger.dump();
  const base::Json& first = danger.begin().value();
  for (const auto& [name, st] : danger.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(st["backgroundImage"], "none") << st.dump();
    EXPECT_EQ(st["color"], first["color"]) << st.dump();
    EXPECT_EQ(st["border"], first["border"]) << st.dump();
    EXPECT_EQ(st["backgroundColor"], first["backgroundColor"]) << st.dump();
  }
  ASSERT_EQ(rep["primary"].size(), 5u) << rep["primary"].dump();
  for (const auto& [name, st] : rep["primary"].items()) {
    SCOPED_TRACE(name);
    EXPECT_NE(st["backgroundImage"].get<std::string>().find("linear-gradient"), std::string::npos) << st.dump();
    EXPECT_NE(st["color"], first["color"]) << st.dump();
  }

  // The flows builder's turn-taking box is drawn in the console's line
  // colour, not the browser's default border.
  EXPECT_EQ(rep["turns"]["style"], "solid") << rep["turns"].dump();
  EXPECT_EQ(rep["turns"]["width"], "1px") << rep["turns"].dump();
  EXPECT_EQ(rep["turns"]["color"], "rgba(255, 255, 255, 0.14)") << rep["turns"].dump();

  // Each confirmed form asks exactly once; declining sends nothing.
  for (const char* name : {"settings", "agent", "vault", "studio"}) {
    SCOPED_TRACE(name);
    const auto& k = rep["confirms"][name];
    ASSERT_TRUE(k.is_object()) << rep["confirms"].dump();
    EXPECT_EQ(k["declined"], 1);
    EXPECT_EQ(k["sentWhenDeclined"], 0);
    EXPECT_TRUE(k["stayed"].get<bool>());
    EXPECT_EQ(k["accepted"], 1);
  }
  EXPECT_EQ(rep["confirms"]["settings"]["question"], "Delete every stored conversation?");
  EXPECT_TRUE(rep["confirms"]["settings"]["landed"].get<std::string>().starts_with("/settings?flash="))
      << rep["confirms"].dump();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(removed, std::vector<std::string>{"id-02"});
  }
  EXPECT_TRUE(rep["confirms"]["agent"]["landed"].get<std::string>().starts_with("/library?flash=removed"))
      << rep["confirms"].dump();
  EXPECT_TRUE(rep["confirms"]["vault"]["landed"].get<std::string>().starts_with("/vault?flash="))
      << rep["confirms"].dump();
  EXPECT_FALSE(base::PathExists(base::JoinPath(project->Dir, "inference.py")));

  driver.expectScreenshots({"library.png", "library-bottom.png", "chat-composer.png", "chat-text-only.png",
                            "studio-editor.png", "studio-bad-name.png", "library-long-description.png",
                            "agent-danger.png", "compose-danger.png", "vault-danger.png", "settings-danger.png",
                            "studio-danger.png"});
}

// Get on the Store page says that it is working while the install runs
// (tests/browser/console_store_busy.mjs).
TEST(StoreBrowser, GetShowsItIsWorkingUntilTheInstallAnswers) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  const std::string go = dir.file("go");
  DepsOf<RunDeps, StoreDeps> d;
  d.ListInstalled = [] { return base::Result<std::vector<qel::InstalledAgent>>(std::vector<qel::InstalledAgent>{}); };
  d.Search = [](const base::Context&, const qel::SearchOptions&) -> base::Result<std::vector<qel::Agent>> {
    qel::Agent a;
    a.AgentID = "id-slow";
    a.Ref = "acme/slow";
    a.Owner = "acme";
    a.Slug = "slow";
    a.Version = "1.0.0";
    return std::vector<qel::Agent>{a};
  };
  std::atomic<bool> installing{false};
  d.Install = [&](const base::Context& ctx, const std::string& ref) -> base::Result<qel::InstallResult> {
    installing = true;
    for (int i = 0; i < 6000 && !base::PathExists(go) && !ctx.Done(); i++) std::this_thread::sleep_for(10ms);
    qel::InstallResult r;
    r.Manifest.AgentID = "id-slow";
    r.Manifest.Ref = ref;
    return r;
  };
  d.SharedList = [](const base::Context&) {
    return base::Result<std::vector<qel::SharedAgent>>(std::vector<qel::SharedAgent>{});
  };
  ServedConsole c{d};
  BrowserDriver driver("console_store_busy.mjs", "console-store-busy");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host()));
  std::string line = driver.next(90s);
  auto busy = lineJSON(line, "busy");
  ASSERT_TRUE(busy) << line;
  EXPECT_TRUE(installing);
  EXPECT_EQ((*busy)["before"], "Get");
  EXPECT_EQ((*busy)["text"], "Getting\u2026");
  EXPECT_EQ((*busy)["disabled"], true);
  EXPECT_EQ((*busy)["busy"], "true");
  ASSERT_TRUE(base::WriteFile(go, "", 0600));
  line = driver.next(90s);
  auto done = lineJSON(line, "done");
  ASSERT_TRUE(done) << line;
  EXPECT_EQ((*done)["flash"], "installed acme/slow \u2014 it's in your library, ready to chat");
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"store-getting.png"});
}

}  // namespace
}  // namespace qelconsole
