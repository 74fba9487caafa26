// The shared agent's notice and the update pages in a real browser
// (Debian's chromium driven by tests/browser/console_shared_update.mjs),
// against the local test store and a release list of ours. Screenshots
// land in <build>/test-output/console-browser/.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "httpclient/url.h"
#include "platform/release_target.h"
#include "qel/home/config.h"
#include "qel/update/update.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/updates/updates_deps.h"
#include "testsupport/files_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Each test runs a real console against the store from the base class and a release list served on
// 127.0.0.1. The browser script reports each step as a line that starts with a word; the test
// reads the lines in order and checks the console's own state in between.
class SharedUpdateBrowserTest : public testsupport::StoreTest {
 protected:
  // The home signed in to the local store as alice.
  void signInAsAlice() {
    qel::Config cfg;
    cfg.APIBaseURL = store().URL();
    cfg.Token = "tok-alice";
    cfg.Email = "alice@example.com";
    // A fatal assertion leaves only this helper, which is why the tests call it through
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(cfg.Save());
  }
};

// The agent is installed by a direct POST; the browser then accepts the trust notice, goes to the
// update pages and installs 9.0.0 over a script in a temporary folder.
TEST_F(SharedUpdateBrowserTest, TrustNoticeThenConfirmAnUpdate) {
  // Signed in as alice; bob shares an agent with her.
  ASSERT_NO_FATAL_FAILURE(signInAsAlice());
  store().AddAgent({{"agent_id", "sec1"},
                    {"owner", "bob"},
                    {"owner_email", "bob@example.com"},
                    {"slug", "secret"},
                    {"description", "Keeps a secret"},
                    {"visibility", "shared"},
                    {"shared_with", {"alice@example.com"}}});

  // A release list of ours with a build for this platform, padded so that
  // it arrives in pieces; its download is held half-way until the browser
  // has shown how far it came.
  const std::string newBuild = "#!/bin/sh\necho new build\n" + std::string(256 * 1024, '#') + "\n";
  // Set by the test and read on a thread of the release server, hence atomic.
  std::atomic<bool> letRestGo{false};
  httplib::Server rel;
  rel.Get("/download/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    // The doubled braces are fmt's escape for single ones. The checksum is taken from the very
    // bytes served below. 9.0.0 comes first, as the newest; 1.0.0 is the version the console
    // claims to run and has no build.
    res.set_content(fmt::format(R"({{"schema": 1, "releases": [
      {{"version": "9.0.0", "channel": "beta", "published_at": "2026-03-01T10:00:00Z",
        "assets": [{{"os": "{}", "arch": "{}", "file": "orvel", "path": "builds/orvel", "sha256": "{}"}}]}},
      {{"version": "1.0.0", "channel": "stable", "published_at": "2026-01-01T10:00:00Z", "assets": []}}]}})",
                                platform::ReleaseOS(), platform::ReleaseArch(), base::Sha256Hex(newBuild)),
                    "application/json");
  });
  rel.Get("/download/builds/orvel", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(newBuild.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // The provider is called again with a growing offset. The build is
                               // 25 + 262144 + 1 = 262170 bytes, so the first call, at offset 0,
                               // sends 131085; the next starts at 131085, waits, and sends the
                               // other 131085.
                               const size_t half = newBuild.size() / 2;
                               if (offset < half) return sink.write(newBuild.data(), half);
                               // The deadline lets the server thread finish even if the test fails
                               // before setting the flag.
                               for (auto end = std::chrono::steady_clock::now() + 120s;
                                    !letRestGo && std::chrono::steady_clock::now() < end;)
                                 std::this_thread::sleep_for(10ms);
                               return sink.write(newBuild.data() + offset, newBuild.size() - offset);
                             });
  });
  // The port is bound before the thread starts, so the address is known and a connection made
  // early waits instead of being refused.
  const std::string relURL = "http://127.0.0.1:" + std::to_string(rel.bind_to_any_port("127.0.0.1"));
  std::thread relThread([&] { rel.listen_after_bind(); });

  testsupport::TempDir dir;
  const std::string exe = base::JoinPath(dir.path(), "orvel");
  // The update overwrites this file and not the running test program; its old content differs, so
  // the comparison at the end proves the replacement.
  ASSERT_TRUE(base::WriteFile(exe, "#!/bin/sh\necho old build\n", 0755));
  std::atomic<int> restarts{0};
  DepsOf<AccountDeps, UpdateDeps> d;
  setLiveAccount(d);
  d.CurrentVersion = "1.0.0";
  d.Releases = [relURL](const base::Context& ctx) { return qel::FetchReleaseManifest(ctx, relURL); };
  // `exe` is fixed here because the console supplies only the rest. `progress` must be passed on:
  // the updating page gets its half-way figure from it.
  d.ApplyUpdate = [exe](const base::Context& ctx, const std::string& base, const releases::Release& r,
                        const std::function<void(int64_t, int64_t)>& progress) {
    return qel::ApplyUpdate(ctx, base, exe, r, progress);
  };
  // Counts the request instead of restarting. The count is held by reference, so it has to outlive
  // the console.
  d.RequestRestart = [&] { restarts++; };
  BrowserDriver driver("console_shared_update.mjs", "console-browser");
  {
    // The inner block ends the console before the executable and the restart count are examined
    // and before the release server stops.
    ServedConsole c{d};
    auto r = c.fetch("POST", "/shared/install", kForm, "agent_id=sec1");
    // The redirect itself is checked, so the answer must be the 303 and not the library page it
    // leads to.
    ASSERT_EQ(r.status, 303);
    ASSERT_TRUE(r.header("Location").starts_with("/library?flash=Installed")) << r.header("Location");

    ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {"sec1", "9.0.0"}));
    EXPECT_EQ(driver.next(90s), "trusted http://127.0.0.1:" + std::to_string(c.port) + "/updates");
    // Read from the console's runtime, so the acceptance is checked in its state and not just by
    // where the browser ended up.
    auto agent = ServerPeer::runtime(*c.console)->runDeps->Resolve("sec1");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->Manifest.TrustAck);
    // The updating page came at once and shows the download half-way, on
    // one line; then the rest arrives and the page ends with the restart.
    std::string progress = driver.next(90s);
    // Must come after the progress line is read; set earlier, the download could finish before the
    // page had shown the half-way point.
    letRestGo = true;
    // 131085 of 262170 bytes, at 1024 to the KB, is 128.01 of 256.03, shown with one decimal.
    EXPECT_TRUE(progress.starts_with("progress 1 \"128.0 KB of 256.0 KB")) << progress;
    EXPECT_EQ(driver.next(90s), "updating \"Updating to 9.0.0\"");
    EXPECT_TRUE(driver.wait());
    // The restart follows the page the browser showed.
    for (auto end = std::chrono::steady_clock::now() + 10s; restarts == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testsupport::ReadAll(exe), newBuild);
  EXPECT_EQ(restarts.load(), 1);
  driver.expectScreenshots(
      {"shared-trust.png", "updates.png", "update-confirm.png", "update-progress.png", "updating.png"});
  // Stopping comes first: listen_after_bind returns only then, and the join would otherwise wait
  // forever.
  rel.stop();
  relThread.join();
}

// A release list of ours on 127.0.0.1 naming `version` as the newest.
class releaseServer {
 public:
  // The handler keeps its own copy of `version`, since it runs long after the constructor is done.
  // The empty asset list is enough for a banner, which compares versions only.
  explicit releaseServer(std::string version) {
    srv_.Get("/download/manifest.json", [version](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"schema": 1, "releases": [
        {{"version": "{}", "channel": "beta", "published_at": "2026-03-01T10:00:00Z", "assets": []}}]}})",
                                  version),
                      "application/json");
    });
    url_ = "http://127.0.0.1:" + std::to_string(srv_.bind_to_any_port("127.0.0.1"));
    // The thread uses `this`, so the object must stay in place until the destructor has stopped
    // the server and joined.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~releaseServer() {
    srv_.stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  httplib::Server srv_;
  std::string url_;
  std::thread thread_;
};

// Follows one agent through its whole sharing: listed, installed, accepted, run once, withdrawn by
// the owner and blocked. The update banner is checked last, in the same browser session.
TEST_F(SharedUpdateBrowserTest, SharedAgentFromLibraryToChatThenRevokedAndTheBanner) {
  // Signed in as alice; bob shares a real Python agent with her.
  ASSERT_NO_FATAL_FAILURE(signInAsAlice());
  // Kept in a variable because it is sent to the store twice, the second time with nobody to share
  // with. The agent echoes its prompt, so "hello there" must come back as "bob's agent heard:
  // hello there".
  base::Json agent = {{"agent_id", "sec1"},
                      {"owner", "bob"},
                      {"owner_email", "bob@example.com"},
                      {"slug", "secret"},
                      {"version", "1.2.0"},
                      {"description", "Keeps a secret"},
                      {"visibility", "shared"},
                      {"shared_with", {"alice@example.com"}},
                      {"files",
                       {{"main.py",
                         "import qel_stream\n"
                         "def run(inputs):\n"
                         "    qel_stream.token('thinking ')\n"
                         "    given = inputs.get('previous_output') or {}\n"
                         "    return {'answer': 'bob\\'s agent heard: ' + given.get('prompt', '')}\n"}}}};
  store().AddAgent(agent);
  releaseServer rel("9.0.0");

  DepsOf<AccountDeps, UpdateDeps> d;
  setLiveAccount(d);
  d.CurrentVersion = "1.0.0";
  d.Releases = [u = rel.url()](const base::Context& ctx) { return qel::FetchReleaseManifest(ctx, u); };
  ServedConsole c{d};
  testsupport::TempDir dir;
  // The signal from the test to the script, the opposite direction to the driver's lines. The
  // script gets the path at the start; the file appears only after the sharing is withdrawn.
  const std::string goFile = base::JoinPath(dir.path(), "go");
  BrowserDriver driver("console_shared_story.mjs", "console-browser");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {"sec1", goFile}));
  // Splits a line into its leading word and a JSON value: `blocked [403, "x"]` gives the array. A
  // bare or different word gives null, and text that is not JSON comes back as the whole line, so
  // a failed comparison shows what was sent.
  auto next = [&](const std::string& word, std::chrono::milliseconds limit) -> base::Json {
    std::string line = driver.next(limit);
    EXPECT_TRUE(line.starts_with(word)) << line;
    if (!line.starts_with(word + " ")) return nullptr;
    auto v = base::Parse(line.substr(word.size() + 1));
    return v ? *v : base::Json(line);
  };
  // Checks the type first, because get<std::string> throws on the null that `next` may return.
  auto has = [](const base::Json& v, std::string_view part) {
    return v.is_string() && v.get<std::string>().find(part) != std::string::npos;
  };

  base::Json section = next("section", 90s);
  EXPECT_TRUE(has(section, "Shared with me")) << section;
  EXPECT_TRUE(has(section, "shared by bob (bob@example.com) \u00b7 v1.2.0")) << section;
  base::Json installed = next("installed", 30s);
  EXPECT_EQ(installed,
            "Installed bob/secret 1.2.0. It was shared with you by bob (bob@example.com); you will see a "
            "short notice before its first run.");
  // `next` decodes to /agents/sec1/chat, the page to return to after the notice. Installing alone
  // has not accepted it.
  EXPECT_EQ(next("trust", 30s), "/agents/sec1/trust?next=%2Fagents%2Fsec1%2Fchat");
  base::Json answered = next("answered", 150s);
  EXPECT_TRUE(has(answered, "bob's agent heard: hello there")) << answered;
  auto acked = ServerPeer::runtime(*c.console)->runDeps->Resolve("sec1");
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked->Manifest.TrustAck);

  EXPECT_EQ(driver.next(30s), "revoke");
  // The store must change before the file is written: a script released earlier could check while
  // alice still had access.
  agent["shared_with"] = base::Json::array();
  store().AddAgent(agent);
  ASSERT_TRUE(base::WriteFile(goFile, "", 0600));
  base::Json checked = next("checked", 60s);
  // Fatal, since the lines below index both elements.
  ASSERT_TRUE(checked.is_array() && checked.size() == 2) << checked;
  EXPECT_EQ(checked[0], "Checked: access removed for bob/secret.");
  EXPECT_TRUE(has(checked[1], "access removed")) << checked[1];
  base::Json blocked = next("blocked", 30s);
  EXPECT_EQ(blocked, (base::Json{403, "secret is switched off"}));
  auto gone = ServerPeer::runtime(*c.console)->runDeps->Resolve("sec1");
  // The agent still resolves after the withdrawal: its entry stays, marked as removed, while its
  // bundle is gone from the folder.
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Manifest.AccessRemoved);
  EXPECT_FALSE(base::PathExists(base::JoinPath(gone->Dir, "bundle.tar.gz")));
  base::Json banner = next("banner", 30s);
  EXPECT_TRUE(has(banner, "Beta release 9.0.0 is available")) << banner;
  EXPECT_TRUE(driver.wait());
  // One run, and only before the sharing stopped.
  EXPECT_EQ(c.store().recent(10).size(), 1u);
  driver.expectScreenshots({"library-shared.png", "library-installed.png", "chat-trust.png", "chat-shared-answered.png",
                            "library-revoked.png", "chat-blocked.png", "home-update-banner.png"});
}

}  // namespace
}  // namespace qelconsole
