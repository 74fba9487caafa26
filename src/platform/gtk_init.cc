#include <cstdlib>
#include <mutex>

#include "platform/gtk_init_internal.h"

namespace platform::internal {

bool DisplayNamed() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  return false;
}

bool InitGtkOnce(void (*disable_setlocale)(), int (*init_check)(int*, char***)) {
  static std::mutex mu;
  static bool localeKept = false;
  static bool ok = false;
  std::lock_guard<std::mutex> lock(mu);
  if (ok) return true;
  if (!localeKept) {
    disable_setlocale();  // allowed only before the first initialisation
    localeKept = true;
  }
  // A display that could not be opened may be there on a later try.
  ok = init_check(nullptr, nullptr) != 0;
  return ok;
}

}  // namespace platform::internal
