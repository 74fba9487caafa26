// How this system's parts of a per-user install are named to the user, for
// the install question, the command list and the uninstall texts.
#pragma once

#include <string_view>

namespace platform {

struct InstallWords {
  // What the install adds, after "Adds ": "Start Menu and Desktop
  // shortcuts" on Windows.
  std::string_view shortcutsAdded;
  // The shortcuts as a plural noun: "shortcuts" on Windows.
  std::string_view shortcuts;
  // The record that lists the app as installed: "registry entry" on
  // Windows.
  std::string_view uninstallEntry;
  // The display component that the install downloads when the system
  // lacks it ("the Microsoft WebView2 display component" on Windows);
  // empty when the install downloads nothing.
  std::string_view fetchedRuntime;
};

const InstallWords& InstallWording();

}  // namespace platform
