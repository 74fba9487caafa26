/*
 * Turns a Shortcut into the text of a desktop entry and stores it, and PNG icons, in the user's
 * folders. The texts pass through desktopString, the target through desktopExecArg first, and
 * desktopEntry joins them; CreateShortcut writes the result to a path such as those ShortcutPaths
 * gives. InstallIcon files an image under the size that pngSize reads, and RemoveIcon finds the
 * copies again by listing the theme folder, so nothing has to be remembered between the two.
 */
#include "platform/shortcuts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/shortcuts_internal.h"

namespace platform {

namespace internal {

base::Result<std::string> desktopString(std::string_view text) {
  if (!base::ValidUTF8(text)) return base::Fail(base::Errorf("{} is not UTF-8 text", base::Quote(text)));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // A blank is escaped at the first byte alone: " ab" becomes "\sab" and "a b" stays.
        // Readers ignore blanks after the "=", so a bare leading one would be lost.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        // The cast matters where char is signed: the bytes of "é" (0xC3 0xA9) would be negative
        // there, count as below 0x20 and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return base::Fail(base::Errorf("{} holds a control character", base::Quote(text)));
        out += c;
    }
  }
  return out;
}

base::Result<std::string> desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // A reader undoes the string escapes first and the quoting second, so they are applied the other
  // way round. The argument a"b is quoted as "a\"b" and then stored as "a\\"b"; a single backslash
  // ends up as four.
  return desktopString(quoted);
}

base::Result<std::string> desktopEntry(const Shortcut& s) {
  ORVEL_ASSIGN_OR_RETURN(std::string name, desktopString(s.name));
  ORVEL_ASSIGN_OR_RETURN(std::string comment, desktopString(s.description));
  ORVEL_ASSIGN_OR_RETURN(std::string exec, desktopExecArg(s.target));
  ORVEL_ASSIGN_OR_RETURN(std::string dir, desktopString(s.working_dir));
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  out += "Name=" + name + "\n";
  out += "Comment=" + comment + "\n";
  out += "Exec=" + exec + "\n";
  if (!s.working_dir.empty()) out += "Path=" + dir + "\n";
  if (!s.icon.empty()) {
    ORVEL_ASSIGN_OR_RETURN(std::string icon, desktopString(s.icon));
    out += "Icon=" + icon + "\n";
  }
  if (!s.windowClass.empty()) {
    ORVEL_ASSIGN_OR_RETURN(std::string wmClass, desktopString(s.windowClass));
    out += "StartupWMClass=" + wmClass + "\n";
  }
  out += "Terminal=false\nCategories=Utility;\n";
  return out;
}

}  // namespace internal

std::vector<std::string> ShortcutPaths(std::string_view name) {
  std::vector<std::string> out;
  auto data = UserDataDir();
  if (!data) return out;
  const std::string file = std::string(name) + ".desktop";
  out.push_back(base::JoinPath(base::JoinPath(*data, "applications"), file));
  // Looked up at each call, so a desktop folder made later adds the second path.
  if (std::string desktop = UserDesktopDir(); !desktop.empty() && base::IsDir(desktop))
    out.push_back(base::JoinPath(desktop, file));
  return out;
}

base::Status CreateShortcut(const std::string& path, const Shortcut& s) {
  // The text is built before the folder is made, so a refused shortcut changes nothing on disk.
  auto text = internal::desktopEntry(s);
  if (!text) return base::Fail(base::Wrap(text.error(), "shortcut {}", path));
  ORVEL_TRY(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, *text, 0755);
}

base::Status RemoveShortcut(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  return {};
}

namespace {

// The user's "hicolor" theme folder, where every desktop looks first.
base::Result<std::string> iconThemeDir() {
  ORVEL_ASSIGN_OR_RETURN(std::string data, UserDataDir());
  return base::JoinPath(base::JoinPath(data, "icons"), "hicolor");
}

// A plain file or folder name: no separators, not "." or "..".
bool plainName(std::string_view name) {
  // The name becomes part of a path: "../x" would lead out of the "apps" folder, and a null byte
  // would cut the path short in unlink, which takes a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

namespace internal {

std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // The signature, then the IHDR chunk: length, type, width, height.
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return std::nullopt;
  // Reads four bytes, highest first: 00 00 01 00 gives 256. The furthest byte read is 20 + 3 = 23,
  // which the check for 24 bytes covers.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  uint32_t w = be32(16), h = be32(20);
  // A side of zero counts as no image, so InstallIcon makes no folder such as "0x32".
  if (w == 0 || h == 0) return std::nullopt;
  return std::make_pair(w, h);
}

}  // namespace internal

base::Result<std::string> InstallIcon(std::string_view name, std::string_view png) {
  if (!plainName(name)) return base::Fail(base::Errorf("icon name {} is not a file name", base::Quote(name)));
  auto size = internal::pngSize(png);
  if (!size) return base::Fail(base::Errorf("icon {}: not a PNG image", base::Quote(name)));
  ORVEL_ASSIGN_OR_RETURN(std::string theme, iconThemeDir());
  // A 32 by 32 image goes to "32x32/apps". The same name in another size stays beside it; the same
  // size is replaced.
  std::string dir = base::JoinPath(base::JoinPath(theme, fmt::format("{}x{}", size->first, size->second)), "apps");
  ORVEL_TRY(base::MkdirAll(dir, 0755));
  std::string path = base::JoinPath(dir, std::string(name) + ".png");
  ORVEL_TRY(base::WriteFileAtomic(path, png, 0644));
  return path;
}

void RemoveIcon(std::string_view name) {
  if (!plainName(name)) return;
  auto theme = iconThemeDir();
  if (!theme) return;
  // The copy of every size, at best: a theme folder that cannot be
  // listed is left as it is.
  auto sizes = base::ReadDirNames(*theme);
  if (!sizes) return;
  for (const std::string& size : *sizes) {
    // Each entry of the theme folder is tried as a size. Where this icon is missing unlink fails,
    // and that is ignored.
    std::string path = base::JoinPath(base::JoinPath(base::JoinPath(*theme, size), "apps"), std::string(name) + ".png");
    (void)::unlink(path.c_str());
  }
}

}  // namespace platform
