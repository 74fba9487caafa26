// The app's own window: the console shown in a web view of the desktop
// while the HTTP server runs beside the window's loop.
#include <thread>
#include <utility>

#include "base/files.h"
#include "cmd/qel/app.h"
#include "embedded/FaviconICO.h"
#include "qel/home/config.h"
#include "qellog/qellog.h"

namespace qelcli {

namespace {
constexpr std::chrono::milliseconds kWindowShutdownGrace{5000};
}  // namespace

platform::WindowOptions appWindowOptions() {
  platform::WindowOptions o;
  o.devTools = false;
  auto home = qel::Home();
  o.dataDir = home ? base::JoinPath(*home, "appdata") : "appdata";
  o.autoFocus = true;
  o.title = "orvel-store";
  o.width = 1280;
  o.height = 840;
  o.centred = true;
  // Links out of the console go to the user's browser; the window keeps
  // showing the console.
  o.openLink = [](const std::string& url) { (void)openWebLink(url); };
  o.windowClass = std::string(appWindowClass);
  return o;
}

std::unique_ptr<platform::AppWindow> newWebView(const platform::WindowOptions& options) {
  try {
    return platform::NewAppWindow(options);
  } catch (...) {
    return nullptr;
  }
}

void applyDarkTitleBar(uintptr_t handle) { platform::PreferDarkTheme(handle); }

// The console's icon (a PNG) is the app's icon.
void applyWindowIcon(uintptr_t handle) { platform::SetWindowIcon(handle, qelconsole::FaviconICO); }

bool hasWebView2Runtime() { return platform::WindowToolkitPresent(); }

void ensureWebView2Runtime() {
  if (hasWebView2Runtime()) return;
  qellog::Print("the window toolkit (WebKitGTK 4.1) is not installed \u2014 the app opens in a browser");
}

// The shared state of the window's thread and the watcher, under the
// restart channel's lock.
struct windowWatcher {
  static windowResult run(qelconsole::Server& console, httpserver::Listener& ln, const std::string& url,
                          const std::shared_ptr<appSignals>& sig, windowOpts& o) {
    auto window = newWebView(appWindowOptions());
    if (!window) return {};
    applyDarkTitleBar(window->NativeHandle());
    applyWindowIcon(window->NativeHandle());

    serveTask task(console, ln, sig, o.signal);
    bool windowClosed = false, restart = false;
    base::Status result;

    std::thread watcher([&] {
      bool terminate = true;
      {
        std::unique_lock<std::mutex> lock(sig->mu);
        for (;;) {
          if (windowClosed) {
            terminate = false;
            break;
          }
          if (task.served()) {
            if (task.failed()) result = task.result();
            break;
          }
          if (o.signal.Done()) break;
          if (sig->restart) {
            sig->restart = false;
            restart = true;
            break;
          }
          sig->cv.wait(lock);
        }
      }
      if (terminate) window->Dispatch([w = window.get()] { w->Terminate(); });
    });

    window->Navigate(url);
    if (o.onShown) o.onShown(*window);
    window->Run();
    {
      std::lock_guard<std::mutex> lock(sig->mu);
      windowClosed = true;
      sig->cv.notify_all();
    }
    task.shutdown(kWindowShutdownGrace);
    console.Close();
    watcher.join();
    task.stopWaking();
    // The new process opens a window of its own: this one goes first.
    if (restart) {
      window.reset();
      result = o.relaunch({"app", "--no-install"});
    }
    return {true, std::move(result)};
  }
};

windowResult runWindowedApp(qelconsole::Server& console, httpserver::Listener& ln, const std::string& url,
                            const std::shared_ptr<appSignals>& restartCh, windowOpts o) {
  if (!o.relaunch) o.relaunch = [err = o.err](const std::vector<std::string>& args) { return relaunchSelf(args, err); };
  auto sig = restartCh ? restartCh : std::make_shared<appSignals>();
  return windowWatcher::run(console, ln, url, sig, o);
}

}  // namespace qelcli
