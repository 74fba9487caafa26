// The current user's shortcuts to a program: an entry in the applications
// menu and a launcher on the desktop (desktop entry files on Linux).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct Shortcut {
  std::string name;         // what the menu and the desktop show
  std::string target;       // the executable it starts, with no arguments
  std::string working_dir;  // the folder the program starts in
  std::string description;  // the longer text beside the name
  std::string icon;         // the icon's name in the user's icon theme (InstallIcon); empty for none
  std::string windowClass;  // the class of the program's window, so the desktop groups it under the icon
};

// Where the shortcuts called `name` go, in this order: the applications
// menu (the "applications" folder of UserDataDir, paths.h), then the
// desktop when the user has a desktop folder (UserDesktopDir). Empty when
// the user's data folder cannot be found.
std::vector<std::string> ShortcutPaths(std::string_view name);

// Writes the shortcut at `path` (mode 0755: desktops start only launchers
// that may be executed), replacing one that is there in one step, and
// creates the folder (0700) when it is missing. A shortcut whose texts
// cannot be written in the file format (control characters, invalid
// UTF-8) is refused with an error and nothing is written.
base::Status CreateShortcut(const std::string& path, const Shortcut& s);

// Deletes the shortcut at `path`; none there is no error.
base::Status RemoveShortcut(const std::string& path);

// Installs `png` (a PNG image) as the icon `name` of the current user's
// icon theme, where shortcuts and windows find it by that name: on Linux
// "icons/hicolor/<W>x<H>/apps/<name>.png" in the user's data folder, the
// folder named by the image's own size (replaced in one step, 0644). The
// path written, or an error for no data folder or bytes that are no PNG.
base::Result<std::string> InstallIcon(std::string_view name, std::string_view png);

// Deletes every icon `name` that InstallIcon may have written, whatever
// its size; none there is no error.
void RemoveIcon(std::string_view name);

}  // namespace platform
