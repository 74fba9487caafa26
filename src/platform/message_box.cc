#include "platform/message_box.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/gtk_init_internal.h"

namespace platform {

namespace {

using internal::LookupSymbol;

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

// The toolkit, loaded once; null when the library or a symbol is missing.
// It stays loaded for the life of the process (GTK cannot be unloaded).
const Gtk* loadGtk() {
  static const Gtk* gtk = []() -> const Gtk* {
    void* lib = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Gtk g;
    bool ok = LookupSymbol(lib, "gtk_disable_setlocale", g.disable_setlocale) &&
              LookupSymbol(lib, "gtk_init_check", g.init_check) &&
              LookupSymbol(lib, "gtk_message_dialog_new", g.message_dialog_new) &&
              LookupSymbol(lib, "gtk_window_set_title", g.window_set_title) &&
              LookupSymbol(lib, "gtk_window_set_position", g.window_set_position) &&
              LookupSymbol(lib, "gtk_dialog_run", g.dialog_run) &&
              LookupSymbol(lib, "gtk_widget_destroy", g.widget_destroy) &&
              LookupSymbol(lib, "gtk_events_pending", g.events_pending) &&
              LookupSymbol(lib, "gtk_main_iteration", g.main_iteration);
    return ok ? &g : nullptr;
  }();
  return gtk;
}

}  // namespace

YesNo AskYesNo(const std::string& title, const std::string& text) {
  if (!internal::DisplayNamed()) return YesNo::kNotShown;
  const Gtk* gtk = loadGtk();
  if (!gtk) return YesNo::kNotShown;
  // Without a display GTK's initialisation fails and nothing is shown.
  if (!internal::InitGtkOnce(gtk->disable_setlocale, gtk->init_check)) return YesNo::kNotShown;
  void* dialog = gtk->message_dialog_new(nullptr, kDialogModal, kMessageQuestion, kButtonsYesNo, "%s", text.c_str());
  if (!dialog) return YesNo::kNotShown;
  gtk->window_set_title(dialog, title.c_str());
  gtk->window_set_position(dialog, internal::kWindowPosCenter);
  int response = gtk->dialog_run(dialog);
  gtk->widget_destroy(dialog);
  // Let the toolkit take the box off the screen before the program goes on.
  while (gtk->events_pending()) gtk->main_iteration();
  return response == kResponseYes ? YesNo::kYes : YesNo::kNo;
}

}  // namespace platform
