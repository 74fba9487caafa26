// The desktop entry format behind the Linux shortcuts, for the package
// and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/shortcuts.h"

namespace platform::internal {

// A value of the desktop entry "string" type: backslash, line feed, tab
// and carriage return written as their escapes, a leading blank as "\s".
// Refused when the text holds another control character or is not UTF-8.
base::Result<std::string> desktopString(std::string_view text);

// One argument of an Exec line as the file holds it: in double quotes,
// with '"', '`', '$' and '\' escaped by a backslash inside them, each '%'
// doubled (field codes stay out), and the whole then escaped as a string
// value, so that no path can add an argument or a shell expansion.
base::Result<std::string> desktopExecArg(std::string_view arg);

// The whole desktop entry file of a shortcut.
base::Result<std::string> desktopEntry(const Shortcut& s);

// A PNG image's width and height from its header; none for bytes that do
// not start as a PNG does.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view png);

}  // namespace platform::internal
