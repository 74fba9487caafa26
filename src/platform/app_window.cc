#include "platform/app_window.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/gtk_init_internal.h"

namespace platform {

namespace {

using internal::LookupSymbol;

// The entry points of GTK 3, GLib, GdkPixbuf and WebKitGTK 4.1 that the
// window uses, looked up by name in the web view's library (which brings
// the others with it). Types are the toolkit's, its objects opaque.
struct Toolkit {
  // GTK
  void (*disable_setlocale)() = nullptr;
  int (*init_check)(int*, char***) = nullptr;
  void* (*window_new)(int) = nullptr;
  void (*window_set_title)(void*, const char*) = nullptr;
  void (*window_set_default_size)(void*, int, int) = nullptr;
  void (*window_set_position)(void*, int) = nullptr;
  void (*window_set_icon)(void*, void*) = nullptr;
  void (*window_present)(void*) = nullptr;
  void (*container_add)(void*, void*) = nullptr;
  void (*widget_show_all)(void*) = nullptr;
  void (*widget_hide)(void*) = nullptr;
  void (*widget_grab_focus)(void*) = nullptr;
  void (*widget_destroy)(void*) = nullptr;
  void (*main)() = nullptr;
  void (*main_quit)() = nullptr;
  unsigned (*main_level)() = nullptr;
  int (*events_pending)() = nullptr;
  int (*main_iteration_do)(int) = nullptr;
  void* (*settings_get_default)() = nullptr;
  // GLib and GObject
  unsigned long (*signal_connect_data)(void*, const char*, void (*)(), void*, void*, int) = nullptr;
  void (*object_set)(void*, const char*, ...) = nullptr;
  void (*object_unref)(void*) = nullptr;
  unsigned (*idle_add_full)(int, int (*)(void*), void*, void (*)(void*)) = nullptr;
  // GdkPixbuf
  void* (*pixbuf_loader_new)() = nullptr;
  int (*pixbuf_loader_write)(void*, const unsigned char*, size_t, void**) = nullptr;
  int (*pixbuf_loader_close)(void*, void**) = nullptr;
  void* (*pixbuf_loader_get_pixbuf)(void*) = nullptr;
  void (*error_free)(void*) = nullptr;
  // WebKit
  void* (*data_manager_new)(const char*, ...) = nullptr;
  void* (*data_manager_get_cookie_manager)(void*) = nullptr;
  void (*cookie_manager_set_persistent_storage)(void*, const char*, int) = nullptr;
  void* (*context_new_with_data_manager)(void*) = nullptr;
  void* (*web_view_new_with_context)(void*) = nullptr;
  void* (*web_view_new)() = nullptr;
  void* (*web_view_get_settings)(void*) = nullptr;
  void (*settings_set_enable_developer_extras)(void*, int) = nullptr;
  void (*settings_set_enable_page_cache)(void*, int) = nullptr;
  void* (*web_context_get_default)() = nullptr;
  void (*web_context_set_cache_model)(void*, int) = nullptr;
  unsigned long (*hardware_acceleration_policy_get_type)() = nullptr;
  void (*settings_set_hardware_acceleration_policy)(void*, int) = nullptr;
  void* (*type_class_ref)(unsigned long) = nullptr;
  void (*type_class_unref)(void*) = nullptr;
  int* (*enum_get_value_by_nick)(void*, const char*) = nullptr;  // GEnumValue*, its first field the value
  void (*web_view_load_uri)(void*, const char*) = nullptr;
  void* (*navigation_policy_decision_get_navigation_action)(void*) = nullptr;
  void* (*navigation_action_get_request)(void*) = nullptr;
  const char* (*uri_request_get_uri)(void*) = nullptr;
  void (*policy_decision_ignore)(void*) = nullptr;
  // GLib and GDK: the program's name and class (WM_CLASS)
  void (*set_prgname)(const char*) = nullptr;
  void (*set_program_class)(const char*) = nullptr;
};

// The toolkit's constants that the window passes.
constexpr int kWindowToplevel = 0;            // GTK_WINDOW_TOPLEVEL
constexpr int kCookieStorageSqlite = 1;       // WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE
constexpr int kCacheModelDocumentViewer = 0;  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
constexpr int kSourceRemove = 0;              // G_SOURCE_REMOVE
constexpr int kPriorityDefault = 0;           // G_PRIORITY_DEFAULT
constexpr int kPolicyNavigationAction = 0;    // WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
constexpr int kPolicyNewWindowAction = 1;     // WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION

constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";

// Loaded once for the life of the process (the toolkit cannot be
// unloaded); null when the library or one of its entry points is missing.
const Toolkit* loadToolkit() {
  static const Toolkit* tk = []() -> const Toolkit* {
    void* lib = ::dlopen(kWebViewLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Toolkit t;
    bool ok =
        LookupSymbol(lib, "gtk_disable_setlocale", t.disable_setlocale) &&
        LookupSymbol(lib, "gtk_init_check", t.init_check) && LookupSymbol(lib, "gtk_window_new", t.window_new) &&
        LookupSymbol(lib, "gtk_window_set_title", t.window_set_title) &&
        LookupSymbol(lib, "gtk_window_set_default_size", t.window_set_default_size) &&
        LookupSymbol(lib, "gtk_window_set_position", t.window_set_position) &&
        LookupSymbol(lib, "gtk_window_set_icon", t.window_set_icon) &&
        LookupSymbol(lib, "gtk_window_present", t.window_present) &&
        LookupSymbol(lib, "gtk_container_add", t.container_add) &&
        LookupSymbol(lib, "gtk_widget_show_all", t.widget_show_all) &&
        LookupSymbol(lib, "gtk_widget_hide", t.widget_hide) &&
        LookupSymbol(lib, "gtk_widget_grab_focus", t.widget_grab_focus) &&
        LookupSymbol(lib, "gtk_widget_destroy", t.widget_destroy) && LookupSymbol(lib, "gtk_main", t.main) &&
        LookupSymbol(lib, "gtk_main_quit", t.main_quit) && LookupSymbol(lib, "gtk_main_level", t.main_level) &&
        LookupSymbol(lib, "gtk_events_pending", t.events_pending) &&
        LookupSymbol(lib, "gtk_main_iteration_do", t.main_iteration_do) &&
        LookupSymbol(lib, "gtk_settings_get_default", t.settings_get_default) &&
        LookupSymbol(lib, "g_signal_connect_data", t.signal_connect_data) &&
        LookupSymbol(lib, "g_object_set", t.object_set) && LookupSymbol(lib, "g_object_unref", t.object_unref) &&
        LookupSymbol(lib, "g_idle_add_full", t.idle_add_full) &&
        LookupSymbol(lib, "gdk_pixbuf_loader_new", t.pixbuf_loader_new) &&
        LookupSymbol(lib, "gdk_pixbuf_loader_write", t.pixbuf_loader_write) &&
        LookupSymbol(lib, "gdk_pixbuf_loader_close", t.pixbuf_loader_close) &&
        LookupSymbol(lib, "gdk_pixbuf_loader_get_pixbuf", t.pixbuf_loader_get_pixbuf) &&
        LookupSymbol(lib, "g_error_free", t.error_free) &&
        LookupSymbol(lib, "webkit_website_data_manager_new", t.data_manager_new) &&
        LookupSymbol(lib, "webkit_website_data_manager_get_cookie_manager", t.data_manager_get_cookie_manager) &&
        LookupSymbol(lib, "webkit_cookie_manager_set_persistent_storage", t.cookie_manager_set_persistent_storage) &&
        LookupSymbol(lib, "webkit_web_context_new_with_website_data_manager", t.context_new_with_data_manager) &&
        LookupSymbol(lib, "webkit_web_view_new_with_context", t.web_view_new_with_context) &&
        LookupSymbol(lib, "webkit_web_view_new", t.web_view_new) &&
        LookupSymbol(lib, "webkit_web_view_get_settings", t.web_view_get_settings) &&
        LookupSymbol(lib, "webkit_settings_set_enable_developer_extras", t.settings_set_enable_developer_extras) &&
        LookupSymbol(lib, "webkit_settings_set_enable_page_cache", t.settings_set_enable_page_cache) &&
        LookupSymbol(lib, "webkit_web_context_get_default", t.web_context_get_default) &&
        LookupSymbol(lib, "webkit_web_context_set_cache_model", t.web_context_set_cache_model) &&
        LookupSymbol(lib, "webkit_hardware_acceleration_policy_get_type", t.hardware_acceleration_policy_get_type) &&
        LookupSymbol(lib, "webkit_settings_set_hardware_acceleration_policy",
                     t.settings_set_hardware_acceleration_policy) &&
        LookupSymbol(lib, "g_type_class_ref", t.type_class_ref) &&
        LookupSymbol(lib, "g_type_class_unref", t.type_class_unref) &&
        LookupSymbol(lib, "g_enum_get_value_by_nick", t.enum_get_value_by_nick) &&
        LookupSymbol(lib, "webkit_web_view_load_uri", t.web_view_load_uri) &&
        LookupSymbol(lib, "webkit_navigation_policy_decision_get_navigation_action",
                     t.navigation_policy_decision_get_navigation_action) &&
        LookupSymbol(lib, "webkit_navigation_action_get_request", t.navigation_action_get_request) &&
        LookupSymbol(lib, "webkit_uri_request_get_uri", t.uri_request_get_uri) &&
        LookupSymbol(lib, "webkit_policy_decision_ignore", t.policy_decision_ignore) &&
        LookupSymbol(lib, "g_set_prgname", t.set_prgname) &&
        LookupSymbol(lib, "gdk_set_program_class", t.set_program_class);
    return ok ? &t : nullptr;
  }();
  return tk;
}

// The toolkit, initialised on this thread, or null. A window class names
// the program to the desktop before its first window exists.
const Toolkit* initToolkit(const std::string& windowClass) {
  if (!internal::DisplayNamed()) return nullptr;
  const Toolkit* tk = loadToolkit();
  if (!tk) return nullptr;
  if (!windowClass.empty()) tk->set_prgname(windowClass.c_str());
  if (!internal::InitGtkOnce(tk->disable_setlocale, tk->init_check)) return nullptr;
  // The initialisation makes the class from the name, capitalised; the
  // class asked for is set after it.
  if (!windowClass.empty()) tk->set_program_class(windowClass.c_str());
  return tk;
}

template <typename Fn>
void (*callback(Fn fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(const Toolkit* tk, void* window, void* webView, std::function<void(const std::string&)> openLink)
      : tk_(tk),
        window_(window),
        webView_(webView),
        openLink_(std::move(openLink)),
        alive_(std::make_shared<std::atomic<bool>>(true)) {
    // The user's close destroys the window; the loop then ends.
    tk_->signal_connect_data(window_, "destroy", callback(&GtkAppWindow::onDestroy), this, nullptr, 0);
    // Pages of other origins and new windows leave the app (see
    // WindowOptions::openLink).
    tk_->signal_connect_data(webView_, "decide-policy", callback(&GtkAppWindow::onDecidePolicy), this, nullptr, 0);
    tk_->signal_connect_data(webView_, "create", callback(&GtkAppWindow::onCreate), this, nullptr, 0);
  }

  ~GtkAppWindow() override {
    alive_->store(false);
    if (window_) tk_->widget_destroy(window_);
    // Let the toolkit take the window off the screen.
    while (tk_->events_pending()) tk_->main_iteration_do(0);
  }

  uintptr_t NativeHandle() override { return reinterpret_cast<uintptr_t>(window_); }

  void Navigate(const std::string& url) override {
    origin_ = OriginOf(url);
    if (webView_) tk_->web_view_load_uri(webView_, url.c_str());
  }

  void Run() override {
    if (!window_) return;
    running_ = true;
    tk_->main();
    running_ = false;
  }

  void Dispatch(std::function<void()> fn) override {
    struct Call {
      std::shared_ptr<std::atomic<bool>> alive;
      std::function<void()> fn;
    };
    auto* call = new Call{alive_, std::move(fn)};
    // Always through the loop, never at once on the calling thread.
    tk_->idle_add_full(
        kPriorityDefault,
        [](void* data) -> int {
          std::unique_ptr<Call> c(static_cast<Call*>(data));
          if (c->alive->load()) c->fn();
          return kSourceRemove;
        },
        call, nullptr);
  }

  void Terminate() override {
    if (window_) tk_->widget_hide(window_);
    if (running_ && tk_->main_level() > 0) tk_->main_quit();
  }

 private:
  // The address a navigation action is for; empty when it has none.
  std::string actionURL(void* action) const {
    void* request = action ? tk_->navigation_action_get_request(action) : nullptr;
    const char* uri = request ? tk_->uri_request_get_uri(request) : nullptr;
    return uri ? std::string(uri) : std::string();
  }

  void handOut(const std::string& url) const {
    if (openLink_ && !url.empty()) openLink_(url);
  }

  // Whether the window may load `url`: an address of its own origin.
  bool ownOrigin(const std::string& url) const {
    std::string o = OriginOf(url);
    return !o.empty() && o == origin_;
  }

  static int onDecidePolicy(void*, void* decision, int type, void* self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (type != kPolicyNavigationAction && type != kPolicyNewWindowAction) return 0;  // the default
    std::string url = w->actionURL(w->tk_->navigation_policy_decision_get_navigation_action(decision));
    if (type == kPolicyNavigationAction && w->ownOrigin(url)) return 0;
    w->tk_->policy_decision_ignore(decision);
    w->handOut(url);
    return 1;  // decided
  }

  // A new web view asked for all the same (a script's window.open, where
  // no new-window decision came first): none is made.
  static void* onCreate(void*, void* action, void* self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->handOut(w->actionURL(action));
    return nullptr;
  }

  static void onDestroy(void*, void* self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->window_ = nullptr;
    w->webView_ = nullptr;
    if (w->running_ && w->tk_->main_level() > 0) w->tk_->main_quit();
  }

  const Toolkit* tk_;
  void* window_;
  void* webView_;
  std::function<void(const std::string&)> openLink_;
  std::string origin_;
  bool running_ = false;
  std::shared_ptr<std::atomic<bool>> alive_;
};

std::unique_ptr<AppWindow> newWindow(const WindowOptions& o) {
  const Toolkit* tk = initToolkit(o.windowClass);
  if (!tk) return nullptr;

  // Stored data in the given folder (0700), cookies in a database there.
  void* manager = nullptr;
  if (!o.dataDir.empty() && base::MkdirAll(o.dataDir, 0700)) {
    std::string cache = o.dataDir + "/cache";
    manager =
        tk->data_manager_new("base-data-directory", o.dataDir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    if (manager) {
      std::string cookies = o.dataDir + "/cookies.sqlite";
      tk->cookie_manager_set_persistent_storage(tk->data_manager_get_cookie_manager(manager), cookies.c_str(),
                                                kCookieStorageSqlite);
    }
  }
  void* context = manager ? tk->context_new_with_data_manager(manager) : nullptr;
  if (manager) tk->object_unref(manager);  // the context holds it
  // The console is one application served from this machine: nothing is
  // worth keeping in memory for a page that is left (the engine's smallest
  // caches), and going back loads the page afresh rather than from a kept
  // copy of the old one.
  if (void* c = context ? context : tk->web_context_get_default()) {
    tk->web_context_set_cache_model(c, kCacheModelDocumentViewer);
  }
  void* webView = context ? tk->web_view_new_with_context(context) : tk->web_view_new();
  if (context) tk->object_unref(context);  // the view holds it
  if (!webView) return nullptr;
  void* settings = tk->web_view_get_settings(webView);
  tk->settings_set_enable_developer_extras(settings, o.devTools ? 1 : 0);
  tk->settings_set_enable_page_cache(settings, 0);
  // Pages drawn without the GPU compositor: the console's plain pages need
  // none of it, and without it neither process loads the graphics stack
  // (a software renderer where there is no GPU) nor keeps its surfaces,
  // which is about a third of the app's memory with its window.
  if (void* policies = tk->type_class_ref(tk->hardware_acceleration_policy_get_type())) {
    if (const int* never = tk->enum_get_value_by_nick(policies, "never")) {
      tk->settings_set_hardware_acceleration_policy(settings, *never);
    }
    tk->type_class_unref(policies);
  }

  void* window = tk->window_new(kWindowToplevel);
  if (!window) return nullptr;
  tk->window_set_title(window, o.title.c_str());
  tk->window_set_default_size(window, o.width, o.height);
  if (o.centred) tk->window_set_position(window, internal::kWindowPosCenter);
  tk->container_add(window, webView);
  auto w = std::make_unique<GtkAppWindow>(tk, window, webView, o.openLink);
  tk->widget_show_all(window);
  if (o.autoFocus) {
    tk->window_present(window);
    tk->widget_grab_focus(webView);
  }
  return w;
}

}  // namespace

std::unique_ptr<AppWindow> NewAppWindow(const WindowOptions& options) {
  try {
    return newWindow(options);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool WindowToolkitPresent() { return loadToolkit() != nullptr; }

std::string OriginOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon + 1, 2) != "//") return "";
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return "";
  return base::AsciiLower(scheme) + "://" + base::AsciiLower(authority);
}

void PreferDarkTheme(uintptr_t handle) {
  if (handle == 0) return;
  const Toolkit* tk = loadToolkit();
  if (!tk) return;
  if (void* settings = tk->settings_get_default()) {
    tk->object_set(settings, "gtk-application-prefer-dark-theme", 1, nullptr);
  }
}

void SetWindowIcon(uintptr_t handle, std::string_view png) {
  if (handle == 0 || png.empty()) return;
  const Toolkit* tk = loadToolkit();
  if (!tk) return;
  void* loader = tk->pixbuf_loader_new();
  if (!loader) return;
  void* error = nullptr;
  bool ok = tk->pixbuf_loader_write(loader, reinterpret_cast<const unsigned char*>(png.data()), png.size(), &error);
  if (error) tk->error_free(error), error = nullptr;
  ok = tk->pixbuf_loader_close(loader, &error) && ok;
  if (error) tk->error_free(error);
  if (ok) {
    if (void* pixbuf = tk->pixbuf_loader_get_pixbuf(loader)) {
      tk->window_set_icon(reinterpret_cast<void*>(handle), pixbuf);
    }
  }
  tk->object_unref(loader);
}

}  // namespace platform
