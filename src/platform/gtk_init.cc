#include <mutex>

#include "platform/gtk_init_internal.h"

namespace platform::internal {

bool InitGtkOnce(void (*disable_setlocale)(), int (*init_check)(int*, char***)) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    disable_setlocale();
    ok = init_check(nullptr, nullptr) != 0;
  });
  return ok;
}

}  // namespace platform::internal
