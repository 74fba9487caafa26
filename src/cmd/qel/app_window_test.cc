// The app window on a virtual X display of the test's own (Xvfb): how the
// window's serve loop ends, and the relaunch after an update.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qel/app.h"
#include "platform/process.h"
#include "qelconsole/console_testing.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

using namespace std::chrono_literals;
using qel::testing::CapturedFile;

// One Xvfb for the test process (the toolkit keeps its first display);
// DISPLAY names it from then on.
class VirtualDisplay {
 public:
  // The first call starts the server and sets DISPLAY; later calls return the same name. An empty
  // name means that the start failed.
  static const std::string& name() {
    static VirtualDisplay d;
    return d.name_;
  }

 private:
  VirtualDisplay() {
    platform::ProcessSpec spec;
    spec.program = "Xvfb";
    // -noreset: a server that resets when its last client leaves drops the
    // clients that connect meanwhile (the next window of a test).
    spec.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
    spec.env = platform::CurrentEnviron();
    // Nothing here reads the server's stderr, and an unread pipe could fill and block it.
    spec.pipe_stderr = false;
    auto p = platform::Process::Start(std::move(spec));
    if (!p) return;
    proc_ = std::move(*p);
    // With -displayfd 1 the server picks a free display, then writes its number and a newline to
    // stdout once it is ready. Reading up to the newline is therefore also the wait for startup:
    // "5" becomes ":5".
    std::string line;
    char c;
    while (proc_->ReadOutput(proc_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty()) name_ = ":" + line;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // Held in the static object, so the server stays up for all the windows of the test process.
  std::unique_ptr<platform::Process> proc_;
  std::string name_;
};

// Gives the status, or 0 when the fetch throws, as it does once the server is down.
int ping(int port) {
  try {
    return httpserver::testing::Fetch(port, "GET", "/ping", {}, "", "127.0.0.1:" + std::to_string(port)).status;
  } catch (const std::exception&) {
    return 0;
  }
}

bool waitServing(int port) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (ping(port) == 204) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class WindowedApp : public ::testing::Test {
 protected:
  // Missing tools fail the test here instead of skipping it. An ASSERT that fails leaves the later
  // members unset, which TearDown has to allow for.
  void SetUp() override {
    ASSERT_FALSE(VirtualDisplay::name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(hasWebView2Runtime()) << "the window toolkit (libwebkit2gtk-4.1-0) is not installed";
    console_ = qelconsole::New(qelconsole::Deps{});
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    ln_ = std::move(*l);
    port_ = ln_->port();
    url_ = "http://" + ln_->Addr();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    opts_.signal = ctx;
    cancel_ = cancel;
    opts_.err = err_.get();
    // Reads relaunchResult_ when called, so a test can still change it after SetUp.
    opts_.relaunch = [this](const std::vector<std::string>& args) {
      relaunched_.push_back(args);
      return relaunchResult_;
    };
  }
  void TearDown() override {
    // cancel_ is empty if SetUp stopped early, and calling an empty std::function throws.
    if (cancel_) cancel_();
    if (helper_.joinable()) helper_.join();
  }

  // Once the window is up and the console answers, `fn` runs on a thread
  // of its own.
  void whenServing(std::function<void()> fn) {
    // onShown is called on the window's thread just before its loop starts, so the waiting goes to
    // a helper thread; done here, it would hold up the loop that the test wants running when fn
    // acts.
    opts_.onShown = [this, fn](platform::AppWindow&) {
      helper_ = std::thread([this, fn] {
        served_ = waitServing(port_);
        fn();
      });
    };
  }

  // Blocks until the window is gone. opts_ is copied in, while the console and the listener are
  // borrowed and stay with the fixture.
  windowResult run() { return runWindowedApp(*console_, *ln_, url_, sig_, opts_); }

  testsupport::TempHome home_;
  std::unique_ptr<qelconsole::Server> console_;
  std::unique_ptr<httpserver::Listener> ln_;
  int port_ = 0;
  std::string url_;
  std::shared_ptr<appSignals> sig_ = std::make_shared<appSignals>();
  windowOpts opts_;
  std::function<void()> cancel_;
  CapturedFile err_;
  std::vector<std::vector<std::string>> relaunched_;
  base::Status relaunchResult_;
  std::thread helper_;
  std::atomic<bool> served_{false};
};

TEST_F(WindowedApp, RestartRequestsCloseTheWindowAndRelaunchOnce) {
  // If both requests land before the watcher wakes, they share one flag. If the second comes
  // later, the watcher has already left its loop. Either way there is one relaunch.
  whenServing([this] {
    sig_->requestRestart();
    sig_->requestRestart();
  });
  windowResult w = run();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(w.handled);
  EXPECT_TRUE(w.result) << w.result.error().message();
  EXPECT_EQ(relaunched_, (std::vector<std::vector<std::string>>{{"app", "--no-install"}}));
  EXPECT_EQ(ping(port_), 0);   // the server is down
  EXPECT_EQ(err_.text(), "");  // the window stops without a word
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() + "/appdata"));
}

TEST_F(WindowedApp, RelaunchFailureIsTheResult) {
  relaunchResult_ = base::Fail(base::Error::New("restart after update: no such file (start the app again manually)"));
  whenServing([this] { sig_->requestRestart(); });
  windowResult w = run();
  // A failed relaunch still counts as handled, because the window was shown and closed; the error
  // travels in result alone.
  EXPECT_TRUE(w.handled);
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().message(), "restart after update: no such file (start the app again manually)");
}

TEST_F(WindowedApp, SignalEndsItQuietlyWithoutRelaunch) {
  whenServing([this] { cancel_(); });
  auto started = std::chrono::steady_clock::now();
  windowResult w = run();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(w.handled);
  EXPECT_TRUE(w.result);
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(ping(port_), 0);
  EXPECT_EQ(err_.text(), "");
  // The bound leaves room for the helper's wait of up to 60 s and the shutdown grace of 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
}

TEST_F(WindowedApp, ASignalBeforeTheLoopRunsStillEndsIt) {
  // The request lands before the window's loop has started.
  opts_.onShown = [this](platform::AppWindow&) { cancel_(); };
  // The watcher may post its Terminate before Run() begins. The posted call has to survive until
  // the loop starts, or Run() would not return.
  windowResult w = run();
  EXPECT_TRUE(w.handled);
  EXPECT_TRUE(w.result);
}

TEST_F(WindowedApp, TheWindowClosesWhenServingEnds) {
  ::close(ln_->Release());  // nothing left to serve on: the serve task ends at once
  // The watcher finds the serve task finished and closes the window, with no signal or restart
  // request involved.
  windowResult w = run();
  EXPECT_TRUE(w.handled);
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(err_.text(), "");
}

TEST_F(WindowedApp, NoDisplayIsNotHandledAndStartsNothing) {
  testsupport::ScopedEnv env;
  // The display server is still up; with no name for it no window can be made, and the function
  // returns before it creates the serve task.
  env.Unset("DISPLAY");
  env.Unset("WAYLAND_DISPLAY");
  opts_.onShown = [](platform::AppWindow&) { ADD_FAILURE() << "a window without a display"; };
  windowResult w = run();
  EXPECT_FALSE(w.handled);
  EXPECT_TRUE(w.result);
}

TEST_F(WindowedApp, TheToolkitLeavesTheProgramsLocale) {
  testsupport::ScopedEnv env;
  // A toolkit that adopted the environment's locale would switch the process to this one. The
  // program itself starts in "C", as C and C++ programs do, and a null argument to setlocale just
  // queries.
  env.Set("LC_ALL", "C.UTF-8");
  std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_EQ(before, "C");
  opts_.onShown = [this](platform::AppWindow&) { cancel_(); };
  windowResult w = run();
  EXPECT_TRUE(w.handled);
  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
}

TEST(AppWindowOptions, TheWindowsLook) {
  testsupport::TempHome home;
  platform::WindowOptions o = appWindowOptions();
  EXPECT_FALSE(o.devTools);
  EXPECT_EQ(o.dataDir, home.path() + "/appdata");
  EXPECT_TRUE(o.autoFocus);
  EXPECT_EQ(o.title, "orvel-store");
  EXPECT_EQ(o.width, 1280);
  EXPECT_EQ(o.height, 840);
  EXPECT_TRUE(o.centred);
}

// The relaunch that a restart asks for, for real: the built executable
// started with "app", "--no-install" opens a window of its own.
TEST_F(WindowedApp, TheRelaunchedExecutableOpensAFreshWindow) {
  const std::string exe = std::string(ORVEL_BINARY_DIR) + "/src/cmd/qel/orvel";
  ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe;
  pid_t child = -1;
  // Captures the locals by reference, which holds because run() calls it before it returns.
  opts_.relaunch = [&](const std::vector<std::string>& args) -> base::Status {
    relaunched_.push_back(args);
    // With collect off, the exit is left for this test to collect at the end.
    auto pid = platform::StartDetached(exe, args, {.quiet = true, .collect = false});
    if (!pid) return base::Fail(pid.error());
    child = *pid;
    return {};
  };
  whenServing([this] { sig_->requestRestart(); });
  windowResult w = run();
  ASSERT_TRUE(w.handled);
  ASSERT_TRUE(w.result) << w.result.error().message();
  // The initial -1 is still there if the relaunch was not called or failed.
  ASSERT_GT(child, 0);

  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {std::string(ORVEL_SOURCE_DIR) + "/tests/cli/xdisplay.py",
               "wait-window",
               VirtualDisplay::name(),
               "orvel-store",
               std::to_string(child),
               "90"};
  spec.env = platform::CurrentEnviron();
  auto finder = platform::Process::Start(std::move(spec));
  ASSERT_TRUE(finder);
  // The verdict is kept until the relaunched app has been stopped and collected, so a missing
  // window leaves no process behind.
  base::Status found = (*finder)->Wait();
  ::kill(child, SIGTERM);
  platform::WaitExited(child);
  EXPECT_TRUE(found) << "no window from the relaunched process " << child;
}

}  // namespace
}  // namespace qelcli
