// `orvel` with no arguments and `orvel app` (app mode), `orvel console`.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/net.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cmd/qel/app.h"
#include "cmd/qel/console_key.h"
#include "cmd/qel/globals.h"
#include "cmd/qel/selfinstall.h"
#include "httpclient/url.h"
#include "platform/executable.h"
#include "platform/launch.h"
#include "platform/memory.h"
#include "qel/home/config.h"
#include "qelconsole/core/http/guard.h"

namespace qelcli {

using base::Fail;

void appSignals::requestRestart() {
  std::lock_guard<std::mutex> lock(mu);
  restart = true;  // a pending request swallows this one
  cv.notify_all();
}

void appSignals::closeWindow() {
  std::lock_guard<std::mutex> lock(mu);
  window_closed = true;
  cv.notify_all();
}

bool appSignals::windowClosed() {
  std::lock_guard<std::mutex> lock(mu);
  return window_closed;
}

namespace {

constexpr std::chrono::milliseconds kShutdownGrace{5000};

}  // namespace

serveTask::serveTask(qelconsole::Server& console, httpserver::Listener& ln, std::shared_ptr<appSignals> sig,
                     base::Context signal)
    : sig_(std::move(sig)), signal_(std::move(signal)), http_(console.Handler(), console.HTTPOptions()) {
  thread_ = std::thread([this, &ln] {
    base::Status r = http_.Serve(ln);
    std::lock_guard<std::mutex> lock(sig_->mu);
    served_ = true;
    result_ = std::move(r);
    sig_->cv.notify_all();
  });
  on_signal_ = signal_.OnDone([sig = sig_] {
    std::lock_guard<std::mutex> lock(sig->mu);
    sig->cv.notify_all();
  });
  waking_ = true;
}

serveTask::~serveTask() {
  stopWaking();
  // A loop that left without stopping the server (it never does) must not
  // wait for it for ever.
  if (thread_.joinable()) {
    (void)http_.Shutdown(std::chrono::milliseconds(0));
    join();
  }
}

bool serveTask::failed() const { return served_ && !result_ && !result_.error().Is(httpserver::ErrServerClosed); }

void serveTask::stopWaking() {
  if (!waking_) return;
  signal_.RemoveOnDone(on_signal_);
  waking_ = false;
}

void serveTask::shutdown(std::chrono::milliseconds grace) {
  // Requests still running after the grace are said on standard error and
  // waited for: their streams and runs end with the requests' context,
  // which Shutdown has ended.
  if (!http_.Shutdown(grace)) {
    std::fputs(
        fmt::format("console: {} request(s) still running after shutdown began; waiting for them\n", http_.InFlight())
            .c_str(),
        stderr);
    while (!http_.Shutdown(std::chrono::seconds(10))) {
      std::fputs(fmt::format("console: still waiting for {} request(s)\n", http_.InFlight()).c_str(), stderr);
    }
  }
  join();
}

void serveTask::join() {
  if (thread_.joinable()) thread_.join();
}

idleTimes appIdleTimes(const char* override) {
  idleTimes t;
  if (override == nullptr) return t;
  auto ms = base::Atoi(override);
  if (ms.err != base::NumError::None || ms.value < 1 || ms.value > t.exit.count()) return t;
  t.exit = std::chrono::milliseconds(ms.value);
  t.tick = std::max(std::chrono::milliseconds(1), t.exit / 6);
  return t;
}

bool idleStopDue(base::SysTime now, base::SysTime lastActivity, std::chrono::milliseconds idleExit, bool activeRuns) {
  return now - lastActivity > idleExit && !activeRuns;
}

std::string idleStopText(bool pageCame, std::chrono::milliseconds idleExit) {
  std::string span = idleExit.count() % 1000 == 0 ? fmt::format("{} s", idleExit.count() / 1000)
                                                  : fmt::format("{:.1f} s", idleExit.count() / 1000.0);
  if (!pageCame) return "stopped: no page opened the console within " + span;
  return "stopped: no page has used the console for " + span;
}

base::Status serveAndWait(serveOpts o) {
  if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
  if (!o.relaunch) o.relaunch = [err = o.err](const std::vector<std::string>& args) { return relaunchSelf(args, err); };
  auto sig = o.restartCh ? o.restartCh : std::make_shared<appSignals>();

  serveTask task(*o.console, *o.ln, sig, o.signal);

  enum class Stop { kQuiet, kRelaunch, kFailed };
  Stop stop = Stop::kQuiet;
  const base::SysTime servingSince = o.console->LastActivity();
  {
    std::unique_lock<std::mutex> lock(sig->mu);
    for (;;) {
      if (task.served()) {
        if (task.failed()) stop = Stop::kFailed;
        break;
      }
      if (o.watchWindow && sig->window_closed) break;
      if (sig->restart) {
        sig->restart = false;
        fmt::print(o.err, "update installed \u2014 restarting\u2026\n");
        std::fflush(o.err);
        stop = Stop::kRelaunch;
        break;
      }
      if (o.signal.Done()) {
        fmt::print(o.err, "shutting down\u2026\n");
        std::fflush(o.err);
        break;
      }
      if (o.idleExit.count() > 0) {
        bool woke = sig->cv.wait_for(lock, o.idleTick) == std::cv_status::no_timeout;
        if (!woke) {
          lock.unlock();
          bool idle = idleStopDue(o.now(), o.console->LastActivity(), o.idleExit, o.console->HasActiveRuns());
          lock.lock();
          if (idle) {
            fmt::print(o.err, "{}\n", idleStopText(o.console->LastActivity() != servingSince, o.idleExit));
            std::fflush(o.err);
            break;
          }
        }
      } else {
        sig->cv.wait(lock);
      }
    }
  }
  task.stopWaking();
  if (stop == Stop::kFailed) {
    task.join();
    return task.result();
  }
  task.shutdown(kShutdownGrace);
  o.console->Close();
  if (stop == Stop::kRelaunch) return o.relaunch(o.relaunchArgs);
  return {};
}

base::Status relaunchSelf(const std::vector<std::string>& args, std::FILE* err) {
  auto fail = [](const base::Error& e) {
    return Fail(base::Wrapf(e, "restart after update: {} (start the app again manually)", e.message()));
  };
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  // The new build takes this process's place: started from a terminal, it
  // stays that terminal's job, so Ctrl-C still stops it and the shell
  // still waits for it.
  fmt::print(err, "restarted as pid {}\n", ::getpid());
  std::fflush(err);
  auto st = platform::ReplaceProcess(*exe, args);
  if (st) return fail(base::Error::New("the new build did not take over"));  // never: success does not return
  return fail(st.error());
}

void handedPages::add(openingPage p) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_.push_back(std::move(p));
}

void handedPages::removeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const openingPage& p : pages_) p.remove();
  pages_.clear();
}

std::unique_ptr<qelconsole::Server> newConsole(const std::shared_ptr<appSignals>& restartCh, const launchKey& key,
                                               std::shared_ptr<handedPages> pages) {
  // The heap's policy is the program's to set, before the console's
  // threads start: each connection has a thread of its own, and what a
  // thousand of them used goes back to the system once they have gone
  // (the console trims the heap once a load's connections or event
  // streams have ended).
  platform::ShareHeapArenas();
  qelconsole::Deps d;
  d.CurrentVersion = std::string(buildVersion);
  d.LaunchSecret = key.key;
  d.Browser = key.browser;
  if (pages) d.Opened = [pages] { pages->removeAll(); };
  d.OpenURL = [](const std::string& url) { return openWebLink(url); };
  d.RequestRestart = [restartCh] { restartCh->requestRestart(); };
  d = qelconsole::WithLiveAccount(std::move(d));
  auto console = qelconsole::New(std::move(d));
  console->StartBackground();
  return console;
}

base::Status openWebLink(const std::string& link) {
  std::string trimmed = base::TrimSpace(link);
  auto u = httpclient::ParseURL(trimmed);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail(base::Error::New("not a web link"));
  }
  // The scheme as parsed (lower case), the rest as written.
  std::string normalised = u->scheme + trimmed.substr(trimmed.find(':'));
  return platform::OpenInDefaultBrowser(normalised);
}

base::Result<pid_t> launchAppWindow(const std::string& url) {
  std::string browser = platform::FindChromium();
  if (browser.empty()) return Fail(base::Error::New("no chromium-family browser found"));
  if (!platform::HasDisplay()) return Fail(base::Error::New("no display to open a window on"));
  ORVEL_ASSIGN_OR_RETURN(std::string home, qel::Home());
  std::string profile = base::JoinPath(home, "appdata");
  // The browser's own chatter (D-Bus, GPU) stays out of the terminal.
  return platform::StartDetached(browser, platform::ChromiumAppArgs(url, profile), {.quiet = true, .collect = false});
}

void watchAppWindow(platform::ExitWait& exited, std::shared_ptr<appSignals> sig, std::FILE* err,
                    std::chrono::milliseconds handOver) {
  auto started = std::chrono::steady_clock::now();
  if (!exited.Wait()) return;
  if (std::chrono::steady_clock::now() - started >= handOver) {
    sig->closeWindow();
    return;
  }
  fmt::print(err, "browser handed the window to an existing instance \u2014 staying up on the heartbeat\n");
  std::fflush(err);
}

appWindowWatch::appWindowWatch(pid_t pid, std::shared_ptr<appSignals> sig, std::FILE* err,
                               std::chrono::milliseconds handOver)
    : exited_(pid),
      thread_([this, sig = std::move(sig), err, handOver] { watchAppWindow(exited_, sig, err, handOver); }) {}

appWindowWatch::~appWindowWatch() {
  exited_.Cancel();
  thread_.join();
}

namespace {

// The relaunch after an update, handing the console's key and browser
// session to the successor.
std::function<base::Status(const std::vector<std::string>&)> relaunchKeeping(const launchKey& key, std::FILE* err) {
  return [key, err](const std::vector<std::string>& args) {
    handOverLaunchKey(key);
    auto st = relaunchSelf(args, err);
    ::unsetenv(kConsoleKeyEnv);
    ::unsetenv(kConsoleBrowserEnv);
    return st;
  };
}

}  // namespace

base::Status cmdApp(const Invocation& inv) {
  cli::FlagSet fs("app");
  std::string listen;
  bool noWindow = false, noInstall = false;
  fs.StringVar(listen, "listen", "127.0.0.1:0", "loopback address to serve on (default: a random free port)");
  fs.BoolVar(noWindow, "no-window", false,
             "don't open a window (used internally after a self-update restart \u2014 the existing window reconnects)");
  fs.BoolVar(noInstall, "no-install", false, "skip the first-run self-install (run in place)");
  ORVEL_TRY(fs.Parse(inv.args));

  if (!noInstall) {
    auto handedOver = maybeSelfInstall();
    if (handedOver && *handedOver) return {};
  } else {
    // Started by a hand-over or a restart after an update: no install
    // step, but the installed copy still keeps its version on record.
    correctInstalledVersion(buildVersion);
  }
  auto ln = httpserver::Listener::Listen(listen);
  if (!ln) return Fail(base::Wrap(ln.error(), "listen on {}", listen));
  const std::string addr = (*ln)->Addr();
  const std::string url = "http://" + addr;
  ORVEL_ASSIGN_OR_RETURN(const launchKey key, takeLaunchKey(inv.err));
  // The app's own window keeps the loopback address: its cookie store is
  // its own and it shows no other site. A browser gets the console's
  // browser host name, so that its cookie goes to no other server, and a
  // ticket of this launch, never the key.
  const std::string window = windowLink(url, key);
  const std::string browserAddr = browserURL((*ln)->port(), key);
  const std::string browserLink = openingLink(browserAddr, key);
  auto sig = std::make_shared<appSignals>();
  auto pages = std::make_shared<handedPages>();
  auto console = newConsole(sig, key, pages);
  // The browser's window, watched until it closes or the app stops.
  std::unique_ptr<appWindowWatch> watch;

  serveOpts o;
  o.watchWindow = false;
  if (!noWindow) {
    windowResult w = runWindowedApp(*console, **ln, window, sig,
                                    {.signal = inv.ctx, .err = inv.err, .relaunch = relaunchKeeping(key, inv.err)});
    if (w.handled) return w.result;
    // A browser is handed a page that only this account can read, which
    // posts the ticket: nothing of it on a command line or in an address.
    auto page = openingPage::Write(browserAddr, key.browser.ticket);
    if (page) pages->add(*page);
    auto browser = page ? launchAppWindow(page->url()) : base::Result<pid_t>(base::Fail(page.error()));
    if (browser) {
      o.watchWindow = true;
      watch = std::make_unique<appWindowWatch>(*browser, sig, inv.err);
    } else if (page && platform::HasDisplay() && platform::OpenInDefaultBrowser(page->url())) {
      fmt::print(inv.out, "orvel-store: http://{} (no app window available \u2014 opened in your browser)\n", addr);
    } else {
      pages->removeAll();
      fmt::print(inv.out,
                 "orvel-store: http://{} (no window or browser could be opened here \u2014 open the link below)\n",
                 addr);
      fmt::print(inv.out, "Open: {}\n", browserLink);
    }
    std::fflush(inv.out);
  }
  o.console = console.get();
  o.ln = std::move(*ln);
  o.relaunchArgs = {"app", "--listen", addr, "--no-window", "--no-install"};
  o.restartCh = sig;
  const idleTimes idle = appIdleTimes(std::getenv(kIdleExitTestEnv));
  o.idleExit = idle.exit;
  o.idleTick = idle.tick;
  o.signal = inv.ctx;
  o.err = inv.err;
  o.relaunch = [pages, keep = relaunchKeeping(key, inv.err)](const std::vector<std::string>& args) {
    pages->removeAll();
    return keep(args);
  };
  auto st = serveAndWait(std::move(o));
  pages->removeAll();
  return st;
}

base::Status cmdConsoleWith(const Invocation& inv, const consoleHooks& hooks) {
  cli::FlagSet fs("console");
  std::string listen;
  fs.StringVar(
      listen, "listen", "127.0.0.1:7777",
      "address to serve on (keep it loopback \u2014 programs need the key of console-secret, browsers the Open: link)");
  ORVEL_TRY(fs.Parse(inv.args));

  auto split = base::SplitHostPort(listen);
  if (!split || !base::IsLoopbackHost(split->host)) {
    std::string bang(72, '!');
    fmt::print(inv.err,
               "{}\n!! WARNING: the console is NOT bound to loopback.\n"
               "!! Its traffic is not encrypted \u2014 whoever sees it can take the key and run\n"
               "!! your installed agents. Prefer --listen 127.0.0.1:<port>.\n{}\n",
               bang, bang);
    std::fflush(inv.err);
  }
  auto ln = httpserver::Listener::Listen(listen);
  if (!ln) return Fail(base::Wrap(ln.error(), "listen on {}", listen));
  ORVEL_ASSIGN_OR_RETURN(const launchKey key, takeLaunchKey(inv.err));
  auto sig = std::make_shared<appSignals>();
  auto console = newConsole(sig, key, nullptr);
  if (hooks.onConsole) hooks.onConsole(*console);
  const std::string addr = (*ln)->Addr();
  fmt::print(inv.out, "orvel-store: http://{}\nYour data stays on this machine. Ctrl+C to stop.\n", addr);
  // The link that opens it in a browser, with a ticket of this launch
  // (never the key), under the console's browser host name.
  fmt::print(inv.out, "Open: {}\n", openingLink(browserURL((*ln)->port(), key), key));
  std::fflush(inv.out);

  serveOpts o;
  o.console = console.get();
  o.ln = std::move(*ln);
  // The address it is bound to, not the flag as typed: "127.0.0.1:0"
  // would come back on another port, where no open page reaches it.
  o.relaunchArgs = {"console", "--listen", addr};
  o.restartCh = sig;
  o.signal = inv.ctx;
  o.err = inv.err;
  o.relaunch = relaunchKeeping(key, inv.err);
  if (hooks.onServe) hooks.onServe(o);
  return serveAndWait(std::move(o));
}

base::Status cmdConsole(const Invocation& inv) { return cmdConsoleWith(inv, {}); }

}  // namespace qelcli
