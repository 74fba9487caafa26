// App mode and the console command: serving the console on a loopback
// address until a stop cause, and showing it in a window or a browser.
//
// Stop causes (serveAndWait): the server fails (returned at once), the
// window goes away, a restart is requested after an update ("update
// installed — restarting…", then the executable is started again with the
// relaunch arguments), an interrupt or termination request ("shutting
// down…"), or, in app mode, 90 seconds without a request while no run is
// active (checked every 15 seconds). Every stop but a server failure shuts
// the HTTP server down within 5 seconds and closes the console.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cmd/qel/commands.h"
#include "cmd/qel/console_key.h"
#include "httpserver/httpserver.h"
#include "platform/app_window.h"
#include "platform/exit_wait.h"
#include "qelconsole/console.h"

namespace qelcli {

// What ends a serve loop besides the server and the signal: the restart
// channel (one slot: a request while one is pending is dropped, so any
// number of requests make one restart) and the window-exit signal.
class appSignals {
 public:
  // The console's RequestRestart: never blocks.
  void requestRestart();
  // The app window went away.
  void closeWindow();
  bool windowClosed();

 private:
  friend base::Status serveAndWait(struct serveOpts o);
  friend struct serveWaiter;
  friend struct windowWatcher;
  friend class serveTask;
  std::mutex mu;
  std::condition_variable cv;
  bool restart = false;
  bool window_closed = false;
};

// The console's HTTP server serving `ln` on a thread of its own, for a
// serve loop that waits on the signals' condition: the end of serving and
// the interrupt or termination request (`signal`) both wake it. served()
// and result() are read under the signals' lock.
class serveTask {
 public:
  serveTask(qelconsole::Server& console, httpserver::Listener& ln, std::shared_ptr<appSignals> sig,
            base::Context signal);
  // Stops waking the loop; shuts the server down at once if it still runs.
  ~serveTask();
  serveTask(const serveTask&) = delete;
  serveTask& operator=(const serveTask&) = delete;

  bool served() const { return served_; }
  // The server's result once served: ErrServerClosed after a shutdown.
  const base::Status& result() const { return result_; }
  // Whether serving ended with a failure of its own.
  bool failed() const;
  // The interrupt or termination request no longer wakes the loop.
  void stopWaking();
  // Shuts the server down (waiting up to `grace` for requests in flight),
  // then waits for the thread.
  void shutdown(std::chrono::milliseconds grace);
  // Waits for the thread (the server has returned by itself).
  void join();

 private:
  std::shared_ptr<appSignals> sig_;
  base::Context signal_;
  httpserver::Server http_;
  bool served_ = false;  // guarded by sig_->mu
  base::Status result_;  // guarded by sig_->mu
  uint64_t on_signal_ = 0;
  bool waking_ = false;
  std::thread thread_;
};

// App mode's idle stop: the time without a request, while no run is
// active, after which the app ends by itself, and how often that is looked
// at (six times per interval).
struct idleTimes {
  std::chrono::milliseconds exit{90000};
  std::chrono::milliseconds tick{15000};
};
// The environment variable that replaces the 90 seconds, in milliseconds,
// for the end-to-end tests (which cannot wait that long on a busy
// machine); not meant for users and not shown anywhere.
inline constexpr const char* kIdleExitTestEnv = "QEL_TEST_APP_IDLE_MS";
// The idle times of app mode: 90 seconds, checked every 15; `override`
// (the value of kIdleExitTestEnv when set), a whole number of milliseconds
// from 1 to 90000, replaces the interval, the tick being a sixth of it (at
// least 1 ms). Anything else in `override` is ignored.
idleTimes appIdleTimes(const char* override);
// The idle rule: more than `idleExit` has passed from `lastActivity` to
// `now` and no run is active. A clock set back (now before the last
// activity) is never idle.
bool idleStopDue(base::SysTime now, base::SysTime lastActivity, std::chrono::milliseconds idleExit, bool activeRuns);

// What the app says when it stops for idleness (on its error stream):
// that no page ever opened the console, or that none has used it lately,
// for the interval given.
std::string idleStopText(bool pageCame, std::chrono::milliseconds idleExit);

struct serveOpts {
  qelconsole::Server* console = nullptr;
  std::unique_ptr<httpserver::Listener> ln;
  std::vector<std::string> relaunchArgs;
  std::shared_ptr<appSignals> restartCh;  // also carries the window exit
  bool watchWindow = false;               // a window is watched through restartCh
  std::chrono::milliseconds idleExit{0};  // 0: no idle exit
  // Ends at the interrupt or termination request.
  base::Context signal = base::Context::Background();
  std::FILE* err = stderr;

  // For tests: the idle test's interval and clock (idleStopDue decides on
  // every tick), and the relaunch.
  std::chrono::milliseconds idleTick{15000};
  std::function<base::SysTime()> now;
  std::function<base::Status(const std::vector<std::string>&)> relaunch;
};

// Serves until a stop cause (above): nil after an orderly stop, the
// relaunch's error after a restart, the server's failure.
base::Status serveAndWait(serveOpts o);

// Runs the running executable's file (the new build after an update)
// again with `args` in this process's place (platform::ReplaceProcess),
// after printing "restarted as pid %d" on `err`; returns only when that
// fails: "restart after update: %w (start the app again manually)".
base::Status relaunchSelf(const std::vector<std::string>& args, std::FILE* err);

// The opening pages handed to browsers: removed together once a browser
// has opened the console with its key, and at stop.
class handedPages {
 public:
  void add(openingPage p);
  void removeAll();

 private:
  std::mutex mu_;
  std::vector<openingPage> pages_;
};

// The shell's Deps fields (build version, link opener, restart request,
// the live account, the console's key, and the removal of `pages` once a
// browser opened the console), then New and StartBackground.
std::unique_ptr<qelconsole::Server> newConsole(const std::shared_ptr<appSignals>& restartCh, const launchKey& key,
                                               std::shared_ptr<handedPages> pages);

// Opens an absolute http or https link with a host in the default
// browser; anything else is "not a web link".
base::Status openWebLink(const std::string& link);

// Opens the app's address in a Chromium-family browser's app window with
// the profile folder "appdata" of the home folder; the started browser's
// process id. Fails with "no chromium-family browser found" (or when there
// is no display to show it on).
base::Result<pid_t> launchAppWindow(const std::string& url);
// Waits for the browser to end (`exited`, the wait for its process);
// closes the window signal when it ran for `handOver` or longer, else
// prints that the window went to a browser that was already running (the
// idle exit then ends the app). A wait cancelled first (the app stops
// while the browser still runs) does neither.
void watchAppWindow(platform::ExitWait& exited, std::shared_ptr<appSignals> sig, std::FILE* err,
                    std::chrono::milliseconds handOver = std::chrono::milliseconds(5000));

// The thread that runs watchAppWindow for the browser `pid` (started with
// collect off), from construction until the browser ends or this is
// destroyed, which cancels the wait and joins the thread.
class appWindowWatch {
 public:
  appWindowWatch(pid_t pid, std::shared_ptr<appSignals> sig, std::FILE* err,
                 std::chrono::milliseconds handOver = std::chrono::milliseconds(5000));
  ~appWindowWatch();
  appWindowWatch(const appWindowWatch&) = delete;
  appWindowWatch& operator=(const appWindowWatch&) = delete;

 private:
  platform::ExitWait exited_;
  std::thread thread_;
};

// The app's own window (app_window.cc). runWindowedApp shows the console
// in it and serves until the window is closed (the user's close, the
// server's failure, an interrupt or termination request, or a restart
// request after an update, which then starts the executable again with
// "app", "--no-install"); it prints nothing when it stops. Not handled
// when no window could be made (no display, no toolkit): then nothing was
// started and the caller shows the console in a browser. Handled: the
// result is the server's failure or the relaunch's error. Runs on the
// main thread, which the window keeps.
struct windowResult {
  bool handled = false;
  base::Status result;
};
struct windowOpts {
  // Ends at the interrupt or termination request.
  base::Context signal = base::Context::Background();
  std::FILE* err = stderr;
  // For tests: the relaunch (relaunchSelf when empty), and a look at the
  // window once the server runs and the page is asked for.
  std::function<base::Status(const std::vector<std::string>&)> relaunch;
  std::function<void(platform::AppWindow&)> onShown;
};
windowResult runWindowedApp(qelconsole::Server& console, httpserver::Listener& ln, const std::string& url,
                            const std::shared_ptr<appSignals>& restartCh, windowOpts o = {});
// The window's class, which the launchers name as their StartupWMClass so
// that the desktop groups the window under the app's icon.
inline constexpr std::string_view appWindowClass = "orvel-store";
// The window's options: title "orvel-store", 1280x840 centred, developer
// tools off, the web data in the home folder's "appdata" ("appdata" in
// the working folder when there is no home folder), the class above, and
// links to other origins or new windows opened with openWebLink.
platform::WindowOptions appWindowOptions();
// The window, or null when none can be made; never throws.
std::unique_ptr<platform::AppWindow> newWebView(const platform::WindowOptions& options);
// The dark variant and the app's icon (embedded PNG); failures leave the
// toolkit's defaults. Nothing for handle 0.
void applyDarkTitleBar(uintptr_t handle);
void applyWindowIcon(uintptr_t handle);
// Whether the window's toolkit is present (loading it to find out), and
// what the install does about a missing one: the toolkit comes with the
// system's packages, so there is nothing to fetch; a missing one is noted
// in the debug log and the app opens in a browser.
bool hasWebView2Runtime();
void ensureWebView2Runtime();

// For tests: the console command after its flags, with a look at the
// console before it serves and the serve options before they are used.
struct consoleHooks {
  std::function<void(qelconsole::Server&)> onConsole;
  std::function<void(serveOpts&)> onServe;
};
base::Status cmdConsoleWith(const Invocation& inv, const consoleHooks& hooks);

}  // namespace qelcli
