// The one initialisation of GTK that the window and the message box share
// (both load the toolkit by name, and the process can initialise it once).
#pragma once

#include <dlfcn.h>

namespace platform::internal {

constexpr int kWindowPosCenter = 1;  // GTK_WIN_POS_CENTER

// Looks up `name` in the loaded library `lib` as a function of type F;
// false when it is missing.
template <typename F>
bool LookupSymbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// Whether a display server is named at all; without one the toolkit is
// not even loaded.
bool DisplayNamed();

// Initialises GTK on the calling thread until it succeeds, keeping the
// program's locale (GTK would otherwise switch the whole process to the
// user's, number formats included); once it has, the answer is true.
// False when the display cannot be opened.
bool InitGtkOnce(void (*disable_setlocale)(), int (*init_check)(int*, char***));

}  // namespace platform::internal
