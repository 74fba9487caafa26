/*
 * Tests the console command and its helpers at three levels: pure functions checked against
 * tables, the serve loop run on a thread of the test process, and the whole command run as a child
 * process that gets a real signal. The serve loop tests fill serveOpts, start the loop, steer it
 * through the shared appSignals or the cancel function, then compare the final status and the
 * captured error text. Options have to be set before start(), which moves them away. Clock, tick
 * and relaunch are injected, so a ninety-second interval is tested in milliseconds and the test
 * process is not replaced.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/net.h"
#include "base/text.h"
#include "cmd/qel/app.h"
#include "platform/executable.h"
#include "platform/exit_wait.h"
#include "platform/interrupt.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "qelconsole/console_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

using namespace std::chrono_literals;
using qel::testing::CapturedFile;

// The console's listen host is held to base::IsLoopbackHost.
TEST(IsLoopbackHost, Table) {
  // The whole 127 block counts, the name is matched without regard to case, and the IPv6 form
  // passes with or without brackets.
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "[::1]", "::1"}) {
    EXPECT_TRUE(base::IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "example.com", "192.0.2.1", "[::]"}) EXPECT_FALSE(base::IsLoopbackHost(h)) << h;
}

TEST(OpenWebLink, RefusesAnythingButWebLinks) {
  for (const char* link : {"mailto:a@b.c", "file:///etc/passwd", "https://", "javascript:alert(1)", "", "/relative"}) {
    auto st = openWebLink(link);
    ASSERT_FALSE(st) << link;
    EXPECT_EQ(st.error().message(), "not a web link") << link;
  }
}

// A served console with the serve loop on a thread of its own; its routes
// ask for no key.
class ServeLoop : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one. The socket
  // is bound here, before the loop starts, so a request sent right after start() waits in the
  // backlog instead of being refused.
  void SetUp() override {
    qelconsole::Deps d;
    d.KeylessForTests = &qelconsole::kKeylessForTests;
    console_ = qelconsole::New(std::move(d));
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    // Read before the listener is moved into opts_ below, which leaves this pointer null.
    port_ = (*l)->port();
    opts_.console = console_.get();
    opts_.ln = std::move(*l);
    opts_.restartCh = sig_;
    opts_.err = err_.get();
    opts_.relaunchArgs = {"app", "--listen", "x", "--no-window", "--no-install"};
    opts_.relaunch = [this](const std::vector<std::string>& args) {
      relaunched_.push_back(args);
      return base::Status{};
    };
    // Cancelling this context stands in for the interrupt; the loop sees it through opts_.signal.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    opts_.signal = ctx;
    signal_ = cancel;
  }
  // Moves opts_ into the loop, so a test calls this once and later changes to opts_ have no
  // effect. result_ is written before done_ is set, and that atomic store publishes it: a test
  // that has seen done_ true can read result_ without a lock.
  void start() {
    loop_ = std::thread([this] {
      result_ = serveAndWait(std::move(opts_));
      done_ = true;
    });
  }
  // Polls instead of joining, so a loop that hangs gives false after the limit and the test fails
  // rather than blocking.
  bool waitDone(std::chrono::milliseconds d = 10s) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done_;
  }
  // The cancel comes first so that a loop left running by a failed assertion can end; the join
  // would wait for it otherwise. A joinable std::thread must not reach its destructor, which would
  // terminate the process.
  void TearDown() override {
    signal_();
    if (loop_.joinable()) loop_.join();
  }
  // Returns the HTTP status, or 0 when the fetch throws, so a test can check for a stopped server
  // without handling exceptions.
  int get(std::string_view path) {
    try {
      return httpserver::testing::Fetch(port_, "GET", path, {}, "", "127.0.0.1:" + std::to_string(port_)).status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Lent to the loop as a raw pointer in opts_.console, so it has to outlive the loop's thread;
  // TearDown's join sees to that.
  std::unique_ptr<qelconsole::Server> console_;
  std::shared_ptr<appSignals> sig_ = std::make_shared<appSignals>();
  CapturedFile err_;
  serveOpts opts_;
  base::CancelFunc signal_;
  std::vector<std::vector<std::string>> relaunched_;
  std::thread loop_;
  std::atomic<bool> done_{false};
  base::Status result_;
  int port_ = 0;
};

// An active run has to hold off the idle exit even when the clock is past the interval, and the
// exit has to follow once the run ends.
TEST_F(ServeLoop, IdleExitWaitsForRunsToEnd) {
  opts_.idleExit = 90s;
  opts_.idleTick = 10ms;
  // The clock says 91 seconds have passed since the last request.
  opts_.now = [this] { return console_->LastActivity() + 91s; };
  // The run's body polls this flag, so the test decides when the run ends. The body also leaves on
  // a cancelled context, which lets shutdown finish if the test fails before the release.
  std::atomic<bool> release{false};
  qelconsole::runRequest req{"run", {"a/x"}, {"agent-x"}, "agent-x", "", {}};
  auto rec = qelconsole::ServerPeer::startRun(*console_, req, [&](const base::Context& ctx, int64_t) {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(2ms);
    return qelconsole::runOutcome{true};
  });
  ASSERT_TRUE(rec);
  start();
  // Many ticks pass; the active run keeps the app up.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done_);
  // This request also counts as a page using the console, which is why the stop text below says
  // "has used" and not "opened".
  EXPECT_EQ(get("/ping"), 204);
  release = true;
  ASSERT_TRUE(waitDone());
  EXPECT_TRUE(result_);
  // A page came (the heartbeat above), then none for the interval.
  EXPECT_EQ(err_.text(), "stopped: no page has used the console for 90 s\n");
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(get("/ping"), 0);  // no longer served
}

// Thirty idle seconds stay under the ninety allowed, so about fifteen ticks pass without a stop.
// The signal then ends the loop, and its text differs from the idle one.
TEST_F(ServeLoop, NoIdleExitWithoutIdleTime) {
  opts_.idleExit = 90s;
  opts_.idleTick = 10ms;
  opts_.now = [this] { return console_->LastActivity() + 30s; };
  start();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done_);
  signal_();
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(err_.text(), "shutting down\u2026\n");
}

TEST(IdleStop, Text) {
  // The flag tells whether a page ever came and picks the wording. The time is given in seconds,
  // with a fraction where one is needed: 3000 ms reads as 3 and 1500 ms as 1.5.
  EXPECT_EQ(idleStopText(false, 90s), "stopped: no page opened the console within 90 s");
  EXPECT_EQ(idleStopText(true, 3000ms), "stopped: no page has used the console for 3 s");
  EXPECT_EQ(idleStopText(false, 1500ms), "stopped: no page opened the console within 1.5 s");
}

TEST(IdleStop, Rule) {
  // A fixed instant, so the cases do not depend on the real clock.
  const base::SysTime last = base::SysTime(std::chrono::hours(24 * 365 * 50));
  struct Case {
    std::chrono::nanoseconds since;
    bool activeRuns;
    bool due;
  };
  // The comparison is strict: 90 s is not due, one nanosecond more is. An active run blocks the
  // stop however long the idle time, and a negative idle time is not due.
  const Case cases[] = {
      {0s, false, false},
      {30s, false, false},
      {90s, false, false},  // exactly the interval is not past it
      {90s + 1ns, false, true},
      {91s, false, true},
      {91s, true, false},
      {std::chrono::hours(24), true, false},
      {std::chrono::hours(24), false, true},
      {-std::chrono::hours(1), false, false},  // a clock set back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleStopDue(last + std::chrono::duration_cast<base::SysTime::duration>(c.since), last, 90s, c.activeRuns),
              c.due)
        << c.since.count() << "ns, runs " << c.activeRuns;
  }
}

TEST(IdleStop, TimesAndTheirTestOverride) {
  struct Case {
    const char* env;
    std::chrono::milliseconds exit;
    std::chrono::milliseconds tick;
  };
  // The override is a whole number of milliseconds below the default; zero, a sign of minus, a
  // fraction, a unit, a leading blank or a larger number leaves the default. The tick is a sixth
  // of the interval, as in 600 to 100 and 1200 to 200, but at least 1 ms: for 3 the division gives
  // 0 and the tick is raised to 1.
  const Case cases[] = {
      {nullptr, 90s, 15s}, {"", 90s, 15s},        {"0", 90s, 15s},          {"-5", 90s, 15s},
      {"90001", 90s, 15s}, {"1.5", 90s, 15s},     {"2s", 90s, 15s},         {" 600", 90s, 15s},
      {"90000", 90s, 15s}, {"600", 600ms, 100ms}, {"+1200", 1200ms, 200ms}, {"3", 3ms, 1ms},
  };
  for (const Case& c : cases) {
    idleTimes t = appIdleTimes(c.env);
    // Streaming a null char pointer is undefined, so the unset case prints a word of its own.
    EXPECT_EQ(t.exit, c.exit) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(t.tick, c.tick) << (c.env ? c.env : "(unset)");
  }
}

TEST_F(ServeLoop, IdleExitComesOnceTheClockPassesTheInterval) {
  opts_.idleExit = 90s;
  opts_.idleTick = 1ms;
  // The first looks see 30 idle seconds, the later ones 91.
  auto looks = std::make_shared<std::atomic<int>>(0);
  // The counter is raised before it is compared, so calls one to five report 30 s and call six
  // reports 91 s. The exact count checked below holds only while the loop reads the clock once per
  // look. The counter is shared because the lambda moves away with opts_ and the test still reads
  // it.
  opts_.now = [this, looks] { return console_->LastActivity() + (++*looks <= 5 ? 30s : 91s); };
  start();
  ASSERT_TRUE(waitDone());
  EXPECT_TRUE(result_);
  EXPECT_EQ(*looks, 6);  // it stopped at the first look past the interval
  // No page ever came: the stop says so.
  EXPECT_EQ(err_.text(), "stopped: no page opened the console within 90 s\n");
  EXPECT_TRUE(relaunched_.empty());
}

TEST_F(ServeLoop, TwoRestartRequestsRelaunchOnce) {
  // Both requests come before the loop starts. A request is kept as state in appSignals, so the
  // loop still finds it, and the second collapses into the first.
  sig_->requestRestart();
  sig_->requestRestart();
  start();
  ASSERT_TRUE(waitDone());
  EXPECT_TRUE(result_);
  ASSERT_EQ(relaunched_.size(), 1u);
  EXPECT_EQ(relaunched_[0], (std::vector<std::string>{"app", "--listen", "x", "--no-window", "--no-install"}));
  EXPECT_EQ(err_.text(), "update installed \u2014 restarting\u2026\n");
}

TEST_F(ServeLoop, RelaunchFailureIsTheResult) {
  // The relaunch error has to come out as the loop's own result with its message unchanged, since
  // it tells the user to start the app by hand.
  opts_.relaunch = [](const std::vector<std::string>&) -> base::Status {
    return base::Fail(base::Error::New("restart after update: exec x: no such file (start the app again manually)"));
  };
  sig_->requestRestart();
  start();
  ASSERT_TRUE(waitDone());
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(), "restart after update: exec x: no such file (start the app again manually)");
}

TEST_F(ServeLoop, WindowGoneStopsQuietly) {
  opts_.watchWindow = true;
  start();
  // Shows that the console is serving before the window signal ends it. Unlike an interrupt or an
  // idle stop, a closed window leaves no text.
  EXPECT_EQ(get("/ping"), 204);
  sig_->closeWindow();
  ASSERT_TRUE(waitDone());
  EXPECT_TRUE(result_);
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ServeLoop, SignalEndsAnOpenEventStream) {
  // Nothing finishes this run, so its event stream has no end of its own and shutdown has to close
  // it. It is the first run in a fresh store, hence run 1 in the path below.
  auto rec = qelconsole::ServerPeer::store(*console_).begin("run", {"a/x"}, {"k"}, "k", "", {});
  ASSERT_TRUE(rec);
  start();
  httpserver::testing::Conn stream(port_);
  stream.SendRequest("GET", "/runs/1/events", {}, "", "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(stream.ReadHead().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  signal_();
  ASSERT_TRUE(waitDone());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(err_.text(), "shutting down\u2026\n");
  // The stream ended: its last chunk came, or the connection closed.
  bool ended = false;
  try {
    while (!ended) ended = stream.ReadChunk().empty();
  } catch (const std::runtime_error& e) {
    // Another error leaves the flag false and fails the test, so a broken stream is not taken for
    // an ended one.
    ended = std::string(e.what()) == "connection closed";
  }
  EXPECT_TRUE(ended);
}

// The watcher tells the two cases apart by how long the browser process lived. /bin/true exits
// well within 5 s and counts as a hand-over; a sleep of 0.3 s outlasts the 100 ms limit and counts
// as the window being closed.
TEST(WatchAppWindow, HandOverOrWindowGone) {
  CapturedFile err;
  auto sig = std::make_shared<appSignals>();
  auto quick = platform::StartDetached("/bin/true", {}, {.collect = false});
  ASSERT_TRUE(quick);
  platform::ExitWait quickExit(*quick);
  watchAppWindow(quickExit, sig, err.get(), 5s);
  EXPECT_FALSE(sig->windowClosed());
  EXPECT_EQ(err.text(), "browser handed the window to an existing instance \u2014 staying up on the heartbeat\n");
  auto slow = platform::StartDetached("/bin/sleep", {"0.3"}, {.collect = false});
  ASSERT_TRUE(slow);
  platform::ExitWait slowExit(*slow);
  watchAppWindow(slowExit, sig, err.get(), 100ms);
  EXPECT_TRUE(sig->windowClosed());
}

// The app that stops while its browser still runs ends the watcher's
// thread and joins it, with no word and no window signal.
TEST(WatchAppWindow, StopsWithTheAppWhileTheBrowserRuns) {
  CapturedFile err;
  auto sig = std::make_shared<appSignals>();
  auto browser = platform::StartDetached("/bin/sleep", {"600"}, {.collect = false});
  ASSERT_TRUE(browser);
  // A thread's join has no time limit, so the future supplies one.
  std::promise<void> stopped;
  std::thread app([&] {
    { appWindowWatch watch(*browser, sig, err.get()); }
    // Reached after the scope above has destroyed the watch, so a ready future means that the
    // watcher's thread has been joined.
    stopped.set_value();
  });
  const bool inTime = stopped.get_future().wait_for(10s) == std::future_status::ready;
  if (!inTime) ::kill(*browser, SIGKILL);  // which ends the watcher, and the test
  // Has to come before the assertion: a failed ASSERT returns from the test, and leaving with a
  // joinable thread would terminate the process.
  app.join();
  ASSERT_TRUE(inTime) << "the watcher outlived the app";
  EXPECT_FALSE(sig->windowClosed());
  EXPECT_EQ(err.text(), "");
  // The browser was left running, and is still this process's to collect.
  ASSERT_EQ(::kill(*browser, SIGKILL), 0);
  // waitpid gives back the pid only if nothing else has collected the process already.
  EXPECT_EQ(::waitpid(*browser, nullptr, 0), *browser);
}

// The invocation borrows the two streams, so the captured files have to outlive the command.
Invocation invocation(const base::Context& ctx, std::vector<std::string> args, CapturedFile& out, CapturedFile& err) {
  return Invocation{ctx, std::move(args), cli::promptReader(), out.get(), err.get(), {}};
}

TEST(ConsoleCommand, WarningsListenErrorsAndRelaunchArgs) {
  testsupport::TempHome home;
  const std::string bang(72, '!');
  const std::string warning = bang +
                              "\n!! WARNING: the console is NOT bound to loopback.\n"
                              "!! Its traffic is not encrypted \u2014 whoever sees it can take the key and run\n"
                              "!! your installed agents. Prefer --listen 127.0.0.1:<port>.\n" +
                              bang + "\n";
  struct Case {
    const char* listen;
    bool warns;
  };
  for (const Case& c :
       {Case{"127.0.0.1:0", false}, Case{"LOCALHOST:0", false}, Case{"0.0.0.0:0", true}, Case{":0", true}}) {
    CapturedFile out, err;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> relaunch;
    consoleHooks hooks;
    // The restart is requested while the command is still setting up. The serve loop then ends by
    // itself and the command returns without a signal.
    hooks.onConsole = [](qelconsole::Server& s) {
      // An update asks for a restart.
      qelconsole::ServerPeer::deps(s).RequestRestart();
    };
    // Records the arguments in place of the real relaunch, which would start the console again.
    hooks.onServe = [&](serveOpts& o) {
      o.relaunch = [&](const std::vector<std::string>& args) {
        relaunch = args;
        return base::Status{};
      };
    };
    auto st = cmdConsoleWith(invocation(ctx, {"--listen", c.listen}, out, err), hooks);
    ASSERT_TRUE(st) << c.listen << ": " << st.error().message();
    EXPECT_TRUE(out.text().starts_with("orvel-store: http://")) << out.text();
    // The opening link with the launch's ticket (never the key), on its
    // own line below.
    EXPECT_NE(out.text().find("\nYour data stays on this machine. Ctrl+C to stop.\nOpen: http://"), std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("/?ticket="), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("key="), std::string::npos) << out.text();
    EXPECT_EQ(err.text(), (c.warns ? warning : "") + "update installed \u2014 restarting\u2026\n") << c.listen;
    // The address it is bound to, with the port it was given, so that
    // the open pages reach the relaunched console.
    const std::string bound = out.text().substr(20, out.text().find('\n') - 20);
    EXPECT_EQ(relaunch, (std::vector<std::string>{"console", "--listen", bound})) << c.listen;
    auto split = base::SplitHostPort(bound);
    ASSERT_TRUE(split) << bound;
    EXPECT_GT(base::ParsePort(split->port).value_or(0), 0) << bound;
  }
  CapturedFile out, err;
  // Without a colon "7777" is no host and port, so listening fails. The warning is written before
  // that attempt, which is why it is in the error text although nothing was served.
  auto st = cmdConsoleWith(invocation(base::Context::Background(), {"--listen", "7777"}, out, err), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen on 7777: listen tcp 7777: missing port in address");
  EXPECT_EQ(err.text(), warning);
}

// The console command in a process of its own, stopped by a real SIGTERM
// while an event stream is open and an agent runs: the child half.
TEST(ConsoleSigterm, Child) {
  // Set by the parent test alone, so an ordinary run of the suite skips this half. The value
  // serves here just as a switch; the agent itself writes the pid file.
  const char* pidFile = std::getenv("ORVEL_TEST_CONSOLE_CHILD");
  if (!pidFile) GTEST_SKIP() << "runs as the child of ConsoleSigterm.EndsWithinFiveSeconds";
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  platform::WatchInterrupts([cancel] { cancel(); }, std::chrono::milliseconds(5000));
  std::string agent = std::getenv("ORVEL_TEST_AGENT");
  consoleHooks hooks;
  hooks.onConsole = [&](qelconsole::Server& s) {
    // A copy, which the run's function keeps for itself while it executes on its own.
    qelconsole::Deps d = qelconsole::ServerPeer::deps(s);
    qelconsole::runRequest req{"run", {"sleeper"}, {"studio:" + agent}, "studio:sleeper", "", {}};
    auto rec = qelconsole::ServerPeer::startRun(s, req, [d, agent, &s](const base::Context& ctx, int64_t id) {
      qel::RunOptions o;
      o.SkipDeps = true;
      // The store belongs to the console, so the shared pointer gets a deleter that does nothing;
      // the default one would free a store still in use.
      o.OnEvent = qelconsole::eventRecorder(
          std::shared_ptr<qelconsole::runStore>(&qelconsole::ServerPeer::store(s), [](qelconsole::runStore*) {}), id);
      return qelconsole::outcomeOf(d.RunFolder(ctx, agent, o));
    });
    ASSERT_TRUE(rec);
  };
  // The real stdout and stderr, which the parent reads through pipes.
  Invocation inv{root, {"--listen", "127.0.0.1:0"}, cli::promptReader(), stdout, stderr, {}};
  auto st = cmdConsoleWith(inv, hooks);
  // A failed expectation makes this process exit with an error, which the parent sees in Wait().
  EXPECT_TRUE(st);
}

TEST(ConsoleSigterm, EndsWithinFiveSeconds) {
  testsupport::TempHome home;
  // Signed in, so the gate lets the stream through.
  qel::Config cfg;
  cfg.APIBaseURL = "http://127.0.0.1:9";
  cfg.Token = "tok";
  ASSERT_TRUE(cfg.Save());
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "sleeper");
  ASSERT_TRUE(base::MkdirAll(agent, 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(agent, "agent.yaml"),
                              "name: \"sleeper\"\ndescription: \"waits\"\nversion: \"0.1.0\"\n", 0600));
  // The agent writes its pid to a temporary name and renames it, so once this path exists its
  // content is complete.
  std::string pidFile = base::JoinPath(dir.path(), "agent.pid");
  ASSERT_TRUE(base::WriteFile(base::JoinPath(agent, "main.py"),
                              "import os, time, qel_stream\n"
                              "def run(inputs):\n"
                              "    open(" +
                                  base::Quote(pidFile + ".tmp") +
                                  ", 'w').write(str(os.getpid()))\n"
                                  "    os.rename(" +
                                  base::Quote(pidFile + ".tmp") + ", " + base::Quote(pidFile) +
                                  ")\n"
                                  "    qel_stream.token('waiting')\n"
                                  "    time.sleep(120)\n"
                                  "    return {}\n",
                              0600));
  // The child is this same test binary, started with a filter that picks the other half.
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  platform::ProcessSpec spec;
  spec.program = *self;
  spec.args = {"--gtest_filter=ConsoleSigterm.Child"};
  spec.env = platform::CurrentEnviron();
  spec.env.push_back("ORVEL_TEST_CONSOLE_CHILD=" + pidFile);
  spec.env.push_back("ORVEL_TEST_AGENT=" + agent);
  auto child = platform::Process::Start(std::move(spec));
  ASSERT_TRUE(child) << child.error().message();
  // Its address, from its first line.
  std::string out;
  char buf[4096];
  // Its address and opening link, from its first lines.
  while (out.find("/?ticket=") == std::string::npos || out.find('\n', out.find("/?ticket=")) == std::string::npos) {
    // A read can stop in the middle of a line, so the loop goes on until a newline follows the
    // ticket and both address and link are whole.
    ssize_t n = (*child)->ReadOutput((*child)->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the child ended: " << out;
    out.append(buf, static_cast<size_t>(n));
  }
  size_t at = out.find("127.0.0.1:") + 10;
  int port = std::stoi(out.substr(at));
  // The agent runs; follow its stream.
  for (int i = 0; i < 3000 && !base::PathExists(pidFile); i++) std::this_thread::sleep_for(10ms);
  // The wait above gives the agent up to 3000 times 10 ms, or 30 seconds. If it ran out, this read
  // fails and ends the test.
  auto agentPid = base::ReadFile(pidFile);
  ASSERT_TRUE(agentPid) << "the agent never started";
  httpserver::testing::Conn stream(port);
  // This console does ask for its key, unlike the fixture's, so the request needs the one kept in
  // the temporary home.
  std::string key = base::TrimSpace(base::ReadFile(base::JoinPath(home.path(), "console-secret")).value());
  stream.SendRequest("GET", "/runs/1/events", {"Authorization: Bearer " + key}, "",
                     "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(stream.ReadHead().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  std::string err;
  // Reads stderr to its end before waiting, so the child cannot block on a full pipe.
  for (;;) {
    ssize_t n = (*child)->ReadOutput((*child)->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  auto st = (*child)->Wait();
  // Covers the time until the process has exited, not just until it printed its farewell.
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(st) << st.error().message() << "\n" << err;
  EXPECT_LT(took, 5s);
  EXPECT_NE(err.find("shutting down\u2026\n"), std::string::npos) << err;
  // The agent's process ended with the console.
  EXPECT_NE(::kill(std::stoi(*agentPid), 0), 0);
}

}  // namespace
}  // namespace qelcli
