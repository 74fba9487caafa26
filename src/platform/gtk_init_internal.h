// The one initialisation of GTK that the window and the message box share
// (both load the toolkit by name, and the process can initialise it once).
#pragma once

namespace platform::internal {

// Initialises GTK on the calling thread until it succeeds, keeping the
// program's locale (GTK would otherwise switch the whole process to the
// user's, number formats included); once it has, the answer is true.
// False when the display cannot be opened.
bool InitGtkOnce(void (*disable_setlocale)(), int (*init_check)(int*, char***));

}  // namespace platform::internal
