#include "platform/message_box.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/gtk_init_internal.h"

namespace platform {

namespace {

// The few GTK 3 entry points the box needs, looked up by name. Their
// types are GTK's, with its widgets as opaque pointers.
struct Gtk {
  void (*disable_setlocale)() = nullptr;
  int (*init_check)(int*, char***) = nullptr;
  void* (*message_dialog_new)(void*, int, int, int, const char*, ...) = nullptr;
  void (*window_set_title)(void*, const char*) = nullptr;
  void (*window_set_position)(void*, int) = nullptr;
  int (*dialog_run)(void*) = nullptr;
  void (*widget_destroy)(void*) = nullptr;
  int (*events_pending)() = nullptr;
  int (*main_iteration)() = nullptr;
};

// GTK's constants for a modal question with Yes and No buttons.
constexpr int kDialogModal = 1;      // GTK_DIALOG_MODAL
constexpr int kMessageQuestion = 2;  // GTK_MESSAGE_QUESTION
constexpr int kButtonsYesNo = 4;     // GTK_BUTTONS_YES_NO
constexpr int kResponseYes = -8;     // GTK_RESPONSE_YES
constexpr int kWindowPosCenter = 1;  // GTK_WIN_POS_CENTER

template <typename F>
bool lookup(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The toolkit, loaded once; null when the library or a symbol is missing.
// It stays loaded for the life of the process (GTK cannot be unloaded).
const Gtk* loadGtk() {
  static const Gtk* gtk = []() -> const Gtk* {
    void* lib = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Gtk g;
    bool ok =
        lookup(lib, "gtk_disable_setlocale", g.disable_setlocale) && lookup(lib, "gtk_init_check", g.init_check) && lookup(lib, "gtk_message_dialog_new", g.message_dialog_new) &&
        lookup(lib, "gtk_window_set_title", g.window_set_title) &&
        lookup(lib, "gtk_window_set_position", g.window_set_position) && lookup(lib, "gtk_dialog_run", g.dialog_run) &&
        lookup(lib, "gtk_widget_destroy", g.widget_destroy) && lookup(lib, "gtk_events_pending", g.events_pending) &&
        lookup(lib, "gtk_main_iteration", g.main_iteration);
    return ok ? &g : nullptr;
  }();
  return gtk;
}

// Whether a display server is named at all; without one the toolkit is
// not even loaded.
bool displayNamed() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  return false;
}

}  // namespace

YesNo AskYesNo(const std::string& title, const std::string& text) {
  if (!displayNamed()) return YesNo::kNotShown;
  const Gtk* gtk = loadGtk();
  if (!gtk) return YesNo::kNotShown;
  // Without a display GTK's initialisation fails and nothing is shown.
  if (!internal::InitGtkOnce(gtk->disable_setlocale, gtk->init_check)) return YesNo::kNotShown;
  void* dialog = gtk->message_dialog_new(nullptr, kDialogModal, kMessageQuestion, kButtonsYesNo, "%s", text.c_str());
  if (!dialog) return YesNo::kNotShown;
  gtk->window_set_title(dialog, title.c_str());
  gtk->window_set_position(dialog, kWindowPosCenter);
  int response = gtk->dialog_run(dialog);
  gtk->widget_destroy(dialog);
  // Let the toolkit take the box off the screen before the program goes on.
  while (gtk->events_pending()) gtk->main_iteration();
  return response == kResponseYes ? YesNo::kYes : YesNo::kNo;
}

}  // namespace platform
