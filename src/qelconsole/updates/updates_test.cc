// The update pages: the cached release list, the rows, the confirmation
// and the install with its restart, against fakes and against a release
// list of ours on 127.0.0.1.
#include "qelconsole/updates/updates.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "httpclient/url.h"
#include "platform/release_target.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/updates/updates_deps.h"
#include "qelconsole/updates/updates_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole {

namespace {

using namespace std::chrono_literals;

// Runs the update pages against a console whose dependencies the test controls. Most tests use a
// releaseWorld: its fakes hand out a chosen release list, record installs and restarts, and run
// hooks in the middle of either. The fakes point back at the world, so it is declared before the
// console and outlives it. Signals put the test's thread and the server's work in a known order.
// Two tests fetch from a local HTTP server through qel instead, and one of them installs over a
// temporary executable.
releases::Release release(std::string version, std::string channel = "stable",
                          std::string published = "2026-03-01T10:00:00Z", bool asset = true) {
  releases::Release r;
  r.Version = std::move(version);
  r.Channel = std::move(channel);
  r.PublishedAt = std::move(published);
  // A build for another platform comes first in each release, so selection has to match on OS and
  // architecture. With `asset` false the list is still not empty; it just holds no match.
  r.Assets.push_back({"otheros", "otherarch", "orvel-other", "builds/other", "00", 0});
  if (asset) r.Assets.push_back({platform::ReleaseOS(), platform::ReleaseArch(), "orvel", "builds/orvel", "ab12", 0});
  return r;
}

// A one-shot signal with bounded waits.
class Signal {
 public:
  // The flag is set under the mutex and never cleared, so a Wait that starts after Fire returns at
  // once and a second Fire changes nothing.
  void Fire() {
    std::lock_guard l(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out, so a step that never happens fails the test instead of
  // hanging it. The predicate covers spurious wake-ups and a Fire that came first.
  bool Wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The state behind the fake dependencies. `mu` guards what the fakes read and write from the
// server's side, `answer`, `applied` and `applyResult`; the counters are atomic so that a test can
// read them without it. Until setReleases is called, a fetch succeeds with an empty list.
struct releaseWorld {
  std::mutex mu;
  base::Result<qel::FetchedReleases> answer = qel::FetchedReleases{};
  std::atomic<int> fetches{0};
  std::vector<std::string> applied;  // "base version"
  base::Status applyResult;
  std::function<void()> duringApply;  // runs inside ApplyUpdate
  std::atomic<int> restarts{0};
  std::function<void()> onRestart;

  void setReleases(std::vector<releases::Release> rels) {
    std::lock_guard l(mu);
    qel::FetchedReleases f;
    f.Manifest.Releases = std::move(rels);
    // The fake install only records this address in `applied`; nothing connects to it.
    f.DownloadBase = "http://127.0.0.1:1/download";
    answer = f;
  }
  // The fakes capture `this`. With `canRestart` false RequestRestart stays empty, which is how the
  // pages tell that the app cannot restart itself. Version 1.2.0 is what the tests' releases are
  // compared with.
  DepsOf<UpdateDeps> deps(bool canRestart = true) {
    DepsOf<UpdateDeps> d;
    d.CurrentVersion = "1.2.0";
    d.Releases = [this](const base::Context&) -> base::Result<qel::FetchedReleases> {
      // Counted before the answer is looked at, so failed fetches count too. A page served from
      // the cache leaves the number as it was.
      fetches++;
      std::lock_guard l(mu);
      return answer;
    };
    d.ApplyUpdate = [this](const base::Context&, const std::string& base, const releases::Release& rel,
                           const std::function<void(int64_t, int64_t)>& progress) -> base::Status {
      if (progress) {
        // Both reports are due under confirm's rules, whatever the time between them: the first
        // adds 512 bytes and 512 * 100 >= 2048, the second brings the received count up to the
        // total. So the page gets two progress lines.
        progress(512, 2048);
        progress(2048, 2048);
      }
      // Runs before `mu` is taken, so a hook that blocks does not also block the fake fetch or
      // setReleases.
      if (duringApply) duringApply();
      std::lock_guard l(mu);
      // Recorded whatever `applyResult` says: `applied` lists the installs attempted, not those
      // that succeeded.
      applied.push_back(base + " " + rel.Version);
      return applyResult;
    };
    if (canRestart) {
      d.RequestRestart = [this] {
        // Counted before the hook runs, so a test woken by the hook already sees this restart in
        // the number.
        restarts++;
        if (onRestart) onRestart();
      };
    }
    return d;
  }
};

// The address a refusal redirects to, and the one a failed install's page moves on to, with the
// message escaped as a query value.
std::string updatesErr(std::string_view text) { return "/updates?flasherr=" + httpclient::QueryEscape(text); }

TEST(UpdateRow, Table) {
  struct tc {
    const char* name;
    releases::Release rel;
    updateRow want;
  };
  // Each wanted row reads Version, Channel, IsBeta, PublishedAt, IsCurrent, IsNewer, HasAsset.
  // "v1.2.0" equals 1.2.0 in the comparison but keeps its "v" in the row, and "Beta" is not beta
  // because the channel is matched exactly. Dates are cut after conversion to UTC: 23:30 at -02:00
  // is 01:30 the next day, so March 1st becomes 2026-03-02.
  const std::vector<tc> cases = {
      {"newer beta",
       release("1.3.0", "beta", "2026-03-01T10:00:00Z"),
       {"1.3.0", "beta", true, "2026-03-01", false, true, true}},
      {"this build", release("v1.2.0", "stable"), {"v1.2.0", "stable", false, "2026-03-01", true, false, true}},
      {"older without a build",
       release("1.1.9", "stable", "2026-02-01T00:00:00Z", false),
       {"1.1.9", "stable", false, "2026-02-01", false, false, false}},
      {"an offset moves the date across UTC midnight",
       release("1.3.1", "Beta", "2026-03-01T23:30:00-02:00"),
       {"1.3.1", "Beta", false, "2026-03-02", false, true, true}},
      {"and back",
       release("1.3.2", "", "2026-03-02T00:30:00+01:00"),
       {"1.3.2", "", false, "2026-03-01", false, true, true}},
      {"unparsable date", release("1.3.3", "stable", "March 1st"), {"1.3.3", "stable", false, "", false, true, true}},
      {"no date", release("1.3.4", "stable", ""), {"1.3.4", "stable", false, "", false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateRow got = buildUpdateRow(c.rel, "1.2.0");
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Channel, c.want.Channel);
    EXPECT_EQ(got.IsBeta, c.want.IsBeta);
    EXPECT_EQ(got.PublishedAt, c.want.PublishedAt);
    EXPECT_EQ(got.IsCurrent, c.want.IsCurrent);
    EXPECT_EQ(got.IsNewer, c.want.IsNewer);
    EXPECT_EQ(got.HasAsset, c.want.HasAsset);
  }
}

// Moves a fake clock to show how long one fetch is reused, for a failure as well as for a list,
// and that the page and the banner share it.
TEST(ReleaseCache, ErrorsAreCachedAndRefreshForces) {
  releaseWorld world;
  world.answer = base::Fail(base::Error::New("qel: release manifest returned 500"));
  // The start must not be the epoch: a cache stamped with that time counts as never fetched and
  // would be filled again on every call.
  base::SysTime now = base::SysTime(std::chrono::hours(24 * 365 * 50));
  ServedConsole c{world.deps()};
  // The clock reads `now` by reference, so adding to `now` below ages the cache without any
  // waiting.
  ServerPeer::setClock(*c.console, [&] { return now; });

  auto page = c.fetch("GET", "/updates");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Can&#39;t check for updates"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("qel: release manifest returned 500"), std::string::npos);
  EXPECT_EQ(world.fetches.load(), 1);
  // The store recovers, but the failure is shown again for ten minutes...
  world.setReleases({release("1.3.0", "beta")});
  now += 9min;
  page = c.fetch("GET", "/updates");
  EXPECT_NE(page.body.find("qel: release manifest returned 500"), std::string::npos);
  // A kept failure gives an empty banner, not an error, and asking for the banner does not cause a
  // fetch either.
  EXPECT_EQ(updateBanner(ServerPeer::runtime(*c.console), base::Context::Background()), "");
  EXPECT_EQ(world.fetches.load(), 1);
  // ...unless the user asks.
  page = c.fetch("GET", "/updates?refresh=1");
  EXPECT_EQ(page.body.find("Can&#39;t check"), std::string::npos);
  EXPECT_NE(page.body.find("Version 1.3.0 is newer than this build"), std::string::npos);
  EXPECT_EQ(world.fetches.load(), 2);
  EXPECT_EQ(updateBanner(ServerPeer::runtime(*c.console), base::Context::Background()),
            "Beta release 1.3.0 is available");
  EXPECT_EQ(world.fetches.load(), 2);
  // Ten minutes on, the list is fetched again.
  now += 10min;
  world.setReleases({});
  // The forced fetch stamped the cache at minute 9 and it is now minute 19. The age is exactly ten
  // minutes, which already counts as stale.
  EXPECT_EQ(updateBanner(ServerPeer::runtime(*c.console), base::Context::Background()), "");
  EXPECT_EQ(world.fetches.load(), 3);
  page = c.fetch("GET", "/updates");
  EXPECT_NE(page.body.find("No releases are published yet."), std::string::npos);
}

// A check that its own caller gave up on (the page was left while the
// store was slow) is no answer of the store: the next page asks again
// rather than showing the cut-short check for ten minutes.
TEST(ReleaseCache, ACheckItsCallerLeftIsNotKept) {
  // `asked` tells the test that the first request has reached the server; `answer` keeps that
  // request open until the test lets it go.
  Signal asked, answer;
  std::atomic<int> requests{0};
  httplib::Server srv;
  srv.Get("/download/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first request is held. The later ones are answered at once, so the page fetched
    // below does not wait.
    if (requests++ == 0) {
      asked.Fire();
      (void)answer.Wait();
    }
    res.set_content(R"({"releases": [{"version": "1.3.0", "channel": "beta"}]})", "application/json");
  });
  // Binding comes before the listening thread starts, because the port is needed for the store's
  // address.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread st([&] { srv.listen_after_bind(); });

  DepsOf<UpdateDeps> d;
  d.CurrentVersion = "1.2.0";
  const std::string storeURL = "http://127.0.0.1:" + std::to_string(port);
  d.Releases = [storeURL](const base::Context& ctx) { return qel::FetchReleaseManifest(ctx, storeURL); };
  {
    // The inner scope ends the console before the server it fetches from is stopped.
    ServedConsole c{d};
    auto rt = ServerPeer::runtime(*c.console);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A value updateBanner cannot return, so the empty string checked below must have come from
    // the call.
    std::string banner = "<unset>";
    std::thread left([&, ctx = ctx] { banner = updateBanner(rt, ctx); });
    // Cancelling before the request arrived could end the fetch without the server seeing it, and
    // the count of two at the end would not hold.
    EXPECT_TRUE(asked.Wait());
    cancel();
    left.join();  // the fetch ends with its context (or its own time-out)
    EXPECT_EQ(banner, "");
    // Let go only after the banner has returned, so the first fetch cannot have ended with a good
    // answer.
    answer.Fire();

    auto page = c.fetch("GET", "/updates");
    EXPECT_EQ(page.body.find("Can&#39;t check"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Version 1.3.0 is newer than this build"), std::string::npos);
    EXPECT_EQ(updateBanner(rt, base::Context::Background()), "Beta release 1.3.0 is available");
    // The held request and the page's own. The second banner is served from the list that the page
    // fetched.
    EXPECT_EQ(requests.load(), 2);
  }
  answer.Fire();
  // The listening thread returns only once the server is stopped, so the join has to come after.
  srv.stop();
  st.join();
}

// Only the front of the list decides: with 1.1.0 first, the 9.0.0 behind it gives no banner.
TEST(UpdateBanner, FirstReleaseOnlyWhenNewer) {
  struct tc {
    std::vector<releases::Release> rels;
    std::string want;
  };
  const std::vector<tc> cases = {
      {{}, ""},
      {{release("1.2.0", "beta"), release("1.1.0")}, ""},
      {{release("1.1.0", "beta"), release("9.0.0")}, ""},
      {{release("2.0.0", "stable"), release("1.3.0")}, "Beta release 2.0.0 is available"},
  };
  for (const auto& t : cases) {
    // Each case gets its own world and console, so no cached list carries over from the case
    // before.
    releaseWorld world;
    world.setReleases(t.rels);
    auto s = newConsole(world.deps());
    EXPECT_EQ(updateBanner(ServerPeer::runtime(*s), base::Context::Background()), t.want);
    ServerPeer::close(*s);
  }
}

// Against 1.2.0 the four releases give the four kinds of row: newer, the running one, older with a
// build, and one without a build.
TEST(UpdatePages, TableActions) {
  releaseWorld world;
  world.setReleases(
      {release("1.3.0", "beta"), release("1.2.0"), release("1.1.0"), release("1.0.0", "stable", "", false)});
  ServedConsole c{world.deps()};
  auto page = c.fetch("GET", "/updates?flash=done&flasherr=oops");
  EXPECT_EQ(page.status, 200);
  for (const char* want : {"Update to 1.3.0", "this build", "Install 1.1.0", "no build for this platform",
                           "restarts it automatically", ">done<", ">oops<"}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  // The running version is marked and offers no install button.
  EXPECT_EQ(page.body.find("Install 1.2.0"), std::string::npos);

  ServedConsole manual{world.deps(false)};
  page = manual.fetch("GET", "/updates");
  EXPECT_NE(page.body.find("restart the app yourself"), std::string::npos);
}

TEST(UpdateApply, ConfirmPageAndRefusals) {
  releaseWorld world;
  world.setReleases({release("1.3.0", "beta", "not a date"), release("1.1.0", "stable", "", false)});
  ServedConsole c{world.deps()};
  // In a form body "+" stands for a space, so the version arrives as " 1.3.0 " and is found only
  // because it is trimmed.
  auto r = c.fetch("POST", "/updates/apply", kForm, "version=+1.3.0+");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Install 1.3.0?"), std::string::npos);
  EXPECT_NE(r.body.find("ab12"), std::string::npos);
  EXPECT_NE(r.body.find("Yes, update and restart"), std::string::npos);
  EXPECT_EQ(r.body.find("Published"), std::string::npos);  // no date to show
  r = c.fetch("POST", "/updates/apply", kForm, "version=9.9.9");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), updatesErr("version \"9.9.9\" is not in the current release window"));
  // This release is in the list, but only with the other platform's build, so the refusal comes
  // from choosing the build and not from the lookup.
  r = c.fetch("POST", "/updates/apply", kForm, "version=1.1.0");
  EXPECT_EQ(r.header("Location"),
            updatesErr("qel: release 1.1.0 has no build for " + platform::ReleaseOS() + "/" + platform::ReleaseArch()));
  // "%zz" is not a valid escape. The form cannot be read at all, which answers 400 instead of
  // redirecting with a message.
  r = c.fetch("POST", "/updates/apply", kForm, "version=%zz");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("bad form: ")) << r.body;
  // This step only asks for confirmation; not even the accepted version was installed.
  EXPECT_TRUE(world.applied.empty());
}

TEST(UpdateConfirm, RefusedWhileARunIsActiveWithoutFetching) {
  releaseWorld world;
  world.setReleases({release("1.3.0", "beta")});
  ServedConsole c{world.deps()};
  // The run is begun directly in the store and never finished, so it still counts as active when
  // the confirm arrives.
  auto run = c.store().begin("chat", {"me/a"}, {"me/a"}, "me/a", "hi", {});
  ASSERT_TRUE(run);
  auto r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"),
            updatesErr("agents are running \u2014 wait for them to finish, then update (a restart would kill them)"));
  // Active runs are checked before the release list is looked at, so the refusal costs no fetch.
  EXPECT_EQ(world.fetches.load(), 0);
  EXPECT_TRUE(world.applied.empty());
  EXPECT_EQ(world.restarts.load(), 0);
}

TEST(UpdateConfirm, FailuresEndOnTheUpdatesPage) {
  releaseWorld world;
  world.setReleases({release("1.3.0", "beta")});
  world.applyResult = base::Fail(base::Error::New("qel: update checksum mismatch"));
  ServedConsole c{world.deps()};
  // The download has begun when it fails: the page that follows it says
  // so and goes on to the Updates page with the message in its banner.
  auto r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  // The status went out before the install began, so a failure can only be told in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<div class=\"flash err\" role=\"alert\">qel: update checksum mismatch</div>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("content=\"0;url=" + updatesErr("qel: update checksum mismatch") + "\""), std::string::npos)
      << r.body;
  // The reload to "/" is written only at the end of a successful install.
  EXPECT_EQ(r.body.find("url=/\""), std::string::npos) << r.body;
  // A release without a build for this platform never starts.
  world.setReleases({release("1.3.0", "beta", "2026-03-01T10:00:00Z", false)});
  (void)c.fetch("GET", "/updates?refresh=1");
  // Without the refresh above, the cached list would still offer a build for ten minutes. Getting
  // as far as this message also shows that the failed install gave up its lock.
  r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.header("Location").starts_with("/updates?flasherr=qel%3A+release+1.3.0+has+no+build+for+"))
      << r.header("Location");
  // A version gone from the list after a refresh.
  world.setReleases({release("1.4.0", "beta")});
  (void)c.fetch("GET", "/updates?refresh=1");
  r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  EXPECT_EQ(r.header("Location"), updatesErr("version \"1.3.0\" is not in the current release window"));
  EXPECT_EQ(c.fetch("POST", "/updates/confirm", kForm, "version=%").status, 400);
  // The hook that asks for the restart is registered whatever the outcome; it does nothing unless
  // the install succeeded.
  EXPECT_EQ(world.restarts.load(), 0);
}

// The restart is asked for once, and only after the client holds the
// "updating" page: the request waits until the test has read it.
TEST(UpdateConfirm, RestartOnceAfterThePageWasWritten) {
  releaseWorld world;
  world.setReleases({release("1.3.0", "beta")});
  Signal pageRead, restarted;
  std::atomic<bool> afterPage{false};
  // If the restart were asked for before the page was complete, the fetch below could not finish
  // while this waits. The wait would run out and leave `afterPage` false. Its 5 seconds are
  // shorter than the 10 that the test waits for `restarted`, so that case shows up as a false
  // flag.
  world.onRestart = [&] {
    afterPage = pageRead.Wait(5s);
    restarted.Fire();
  };
  ServedConsole c{world.deps()};
  auto r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Updating to 1.3.0"), std::string::npos);
  // The page followed the download, and only its end reloads it.
  size_t progress = r.body.find("<div class=\"update-progress\" role=\"status\"><p>Downloading orvel\u2026</p>");
  // The last report, 2048 of 2048 bytes, shown in units of 1024.
  size_t last = r.body.find("<p>2.0 KB of 2.0 KB");
  size_t reload = r.body.find("content=\"4;url=/\"");
  EXPECT_NE(progress, std::string::npos) << r.body;
  EXPECT_NE(last, std::string::npos) << r.body;
  EXPECT_NE(reload, std::string::npos) << r.body;
  EXPECT_LT(progress, last);
  EXPECT_LT(last, reload);
  // One reload only: none in the page's head, which left before the
  // download began.
  EXPECT_EQ(r.body.find("http-equiv=\"refresh\""), r.body.rfind("http-equiv=\"refresh\"")) << r.body;
  // From here on the body has been received in full, so the waiting restart may go on.
  pageRead.Fire();
  ASSERT_TRUE(restarted.Wait());
  EXPECT_TRUE(afterPage);
  EXPECT_EQ(world.restarts.load(), 1);
  EXPECT_EQ(world.applied, std::vector<std::string>{"http://127.0.0.1:1/download 1.3.0"});
}

// Holds the first install open in its hook while a second confirm arrives.
TEST(UpdateConfirm, SecondConfirmWhileOneInstallsIsRefused) {
  releaseWorld world;
  world.setReleases({release("1.3.0", "beta")});
  Signal applying, release1;
  world.duringApply = [&] {
    applying.Fire();
    release1.Wait();
  };
  ServedConsole c{world.deps()};
  httpserver::testing::RawResponse first;
  // Needs its own thread: the response ends only when the install does, and that waits for
  // `release1`.
  std::thread t([&] { first = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0"); });
  ASSERT_TRUE(applying.Wait());
  world.duringApply = nullptr;
  // The first install still holds the lock. The second confirm only tries it, so it is answered
  // now instead of queueing behind the first.
  auto second = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
  release1.Fire();
  t.join();
  // Refused before any page was started, so this can still be a redirect.
  EXPECT_EQ(second.status, 303);
  EXPECT_EQ(second.header("Location"), updatesErr("another update is being installed \u2014 wait for it to finish"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(world.applied.size(), 1u);
}

// Against a release list of ours: the page lists it, confirming swaps the
// executable for the build whose digest matches, and the restart follows.
TEST(UpdateConfirm, RealReleaseListAndExecutable) {
  const std::string newBuild = "#!/bin/sh\necho new build\n";
  httplib::Server srv;
  srv.Get("/download/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    // The digest is computed from the bytes served below, so the download matches it. The doubled
    // braces are fmt's escape for single ones. 1.2.0 needs no build here, since it is only shown
    // as the running version.
    res.set_content(fmt::format(R"({{"schema": 1, "releases": [
      {{"version": "1.3.0", "channel": "beta", "published_at": "2026-03-01T10:00:00Z",
        "assets": [{{"os": "{}", "arch": "{}", "file": "orvel", "path": "builds/orvel", "sha256": "{}"}}]}},
      {{"version": "1.2.0", "channel": "stable", "published_at": "2026-02-01T10:00:00Z", "assets": []}}]}})",
                                platform::ReleaseOS(), platform::ReleaseArch(), base::Sha256Hex(newBuild)),
                    "application/json");
  });
  srv.Get("/download/builds/orvel", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(newBuild, "application/octet-stream");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread st([&] { srv.listen_after_bind(); });

  testsupport::TempDir dir;
  // A stand-alone file plays the installed app. The default ApplyUpdate would take the path of the
  // running executable, which here is the test itself.
  const std::string exe = base::JoinPath(dir.path(), "orvel");
  ASSERT_TRUE(base::WriteFile(exe, "#!/bin/sh\necho old build\n", 0755));
  std::atomic<int> restarts{0};
  Signal restarted;
  DepsOf<UpdateDeps> d;
  d.CurrentVersion = "1.2.0";
  const std::string storeURL = "http://127.0.0.1:" + std::to_string(port);
  d.Releases = [storeURL](const base::Context& ctx) { return qel::FetchReleaseManifest(ctx, storeURL); };
  d.ApplyUpdate = [exe](const base::Context& ctx, const std::string& base, const releases::Release& rel,
                        const std::function<void(int64_t, int64_t)>& progress) {
    return qel::ApplyUpdate(ctx, base, exe, rel, progress);
  };
  d.RequestRestart = [&] {
    restarts++;
    restarted.Fire();
  };
  {
    ServedConsole c{d};
    auto page = c.fetch("GET", "/updates");
    EXPECT_NE(page.body.find("Update to 1.3.0"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("this build"), std::string::npos);
    auto confirm = c.fetch("POST", "/updates/apply", kForm, "version=1.3.0");
    // The confirmation shows the digest from the release list, before anything is downloaded.
    EXPECT_NE(confirm.body.find(base::Sha256Hex(newBuild)), std::string::npos);
    auto r = c.fetch("POST", "/updates/confirm", kForm, "version=1.3.0");
    EXPECT_EQ(r.status, 200) << r.header("Location");
    // Waited for inside the scope: the restart is asked for after the page has gone out, so the
    // console has to live until then.
    EXPECT_TRUE(restarted.Wait());
  }
  EXPECT_EQ(testsupport::ReadAll(exe), newBuild);
  // The replaced executable is kept beside the new one under ".old".
  EXPECT_EQ(testsupport::ReadAll(exe + ".old"), "#!/bin/sh\necho old build\n");
  EXPECT_EQ(restarts.load(), 1);
  srv.stop();
  st.join();
}

}  // namespace
}  // namespace qelconsole
