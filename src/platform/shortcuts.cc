#include "platform/shortcuts.h"

#include <unistd.h>

#include <cerrno>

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
        out += i == 0 ? "\\s" : " ";
        break;
      default:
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
  if (std::string desktop = UserDesktopDir(); !desktop.empty() && base::IsDir(desktop))
    out.push_back(base::JoinPath(desktop, file));
  return out;
}

base::Status CreateShortcut(const std::string& path, const Shortcut& s) {
  auto text = internal::desktopEntry(s);
  if (!text) return base::Fail(base::Wrap(text.error(), "shortcut {}", path));
  ORVEL_TRY(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, *text, 0755);
}

base::Status RemoveShortcut(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  return {};
}

}  // namespace platform
