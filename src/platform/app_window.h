// The app's own window: a top-level window of the desktop with a web view
// that shows one address (the console), for a program that otherwise has
// no user interface of its own.
//
// On Linux the window is GTK 3 with WebKitGTK 4.1. The toolkit is loaded
// only here, at run time, the first time a window is asked for (or the
// toolkit probed), so that the command line never maps it. No display
// named in DISPLAY or WAYLAND_DISPLAY, a display that cannot be opened, or
// a toolkit that is not installed all mean "no window": the caller shows
// the address some other way.
//
// Threads: create the window, run its loop and destroy it on one thread
// (the program's main thread); the only call another thread may make is
// Dispatch, which runs a function on the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct WindowOptions {
  bool devTools = false;  // the web inspector and its context-menu entry
  std::string dataDir;    // the web view's stored data: cookies, storage, cache
  bool autoFocus = true;  // the page takes the keyboard once shown
  std::string title;
  int width = 1280;
  int height = 840;
  bool centred = true;
  // The window only ever shows pages of the origin (scheme, host and port)
  // of the address last given to Navigate. An address a page asks to open
  // in a new window (a link with target="_blank", window.open) and one of
  // another origin that the window is asked to go to (a link, a form, a
  // redirect) is never loaded; it is handed to `openLink`, when set, on
  // the window's thread (the caller opens web addresses elsewhere).
  std::function<void(const std::string& url)> openLink;
  // The class that the desktop groups the window's icon by (WM_CLASS),
  // matched by a launcher's StartupWMClass; empty keeps the toolkit's.
  std::string windowClass;
};

// The origin part of an absolute address: the scheme and the authority
// ("http://127.0.0.1:7777"), both lower-cased; empty for an address
// without "//" after its scheme (about:blank, data:, mailto:).
std::string OriginOf(std::string_view url);

class AppWindow {
 public:
  virtual ~AppWindow() = default;  // destroys the window
  // The toolkit's own window (a GtkWindow* on Linux) as a number, for the
  // decorations below; never 0 for a created window.
  virtual uintptr_t NativeHandle() = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the window's event loop; returns once the user closed the window
  // or Terminate was called.
  virtual void Run() = 0;
  // Any thread: runs `fn` on the window's thread, soon. A function that
  // has not run when the window is destroyed never runs.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Window thread: takes the window off the screen and makes Run return.
  virtual void Terminate() = 0;
};

// A shown window, or null when there is none to show (see above).
std::unique_ptr<AppWindow> NewAppWindow(const WindowOptions& options);

// Whether the window's toolkit is installed and complete (it is loaded to
// find out). Says nothing of a display.
bool WindowToolkitPresent();

// Asks for the toolkit's dark variant, title bar included where the
// desktop draws it from the program's preference. Nothing for handle 0.
void PreferDarkTheme(uintptr_t handle);
// Gives the window the icon in `png` (PNG bytes). Nothing for handle 0 or
// an image the toolkit cannot read.
void SetWindowIcon(uintptr_t handle, std::string_view png);

}  // namespace platform
