#include "platform/install_words.h"

namespace platform {

// The window's toolkit comes with the system's packages, and shortcuts
// are desktop entry files: launchers, in the menu and on the desktop.
const InstallWords& InstallWording() {
  static const InstallWords words{
      .shortcutsAdded = "a launcher to the applications menu and the desktop",
      .shortcuts = "launchers",
      .uninstallEntry = "install record",
      .fetchedRuntime = "",
  };
  return words;
}

}  // namespace platform
