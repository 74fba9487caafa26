// Questions put to the user in a box of the desktop, for a program that
// has no window of its own yet.
#pragma once

#include <string>

namespace platform {

enum class YesNo {
  kYes,
  kNo,        // No, or the box closed without an answer
  kNotShown,  // there is no desktop to show it on
};

// Shows `text` under `title` with Yes and No buttons and a question icon,
// owned by no window and centred, and waits for the answer. On Linux a GTK
// dialog; the toolkit is loaded only here, at run time, so that a program
// which never asks does not pay for it (nor does one with no display
// named in DISPLAY or WAYLAND_DISPLAY), and a missing toolkit or a display
// that cannot be opened gives kNotShown. Call it on the main thread.
YesNo AskYesNo(const std::string& title, const std::string& text);

}  // namespace platform
