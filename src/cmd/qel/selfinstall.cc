#include "cmd/qel/selfinstall.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qel/app.h"
#include "cmd/qel/globals.h"
#include "embedded/FaviconICO.h"
#include "platform/executable.h"
#include "platform/install_words.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/shortcuts.h"
#include "qel/update/update.h"

namespace qelcli {

namespace {

// The arguments the installed copy is started with: the app, and no
// install step of its own, so that no two paths to one file can make the
// app hand over to itself without end.
const std::vector<std::string> handOverArgs = {"app", "--no-install"};

// Writes all of `data` to `fd`.
base::Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Status copyInto(int in, int out, const std::string& from, const std::string& to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", from, errno));
    }
    if (n == 0) return {};
    ORVEL_TRY(writeAll(out, buf, static_cast<size_t>(n), to));
  }
}

}  // namespace

bool desktopConfirmer(const std::string& title, const std::string& text) {
  return platform::AskYesNo(title, text) == platform::YesNo::kYes;
}

systemInstallHost::systemInstallHost(installConfirmer confirmer)
    : systemInstallHost(std::move(confirmer), platform::ExecutablePath(), std::string(buildVersion)) {}

systemInstallHost::systemInstallHost(installConfirmer confirmer, base::Result<std::string> exe, std::string version)
    : confirmer_(std::move(confirmer)), exe_(std::move(exe)), version_(std::move(version)) {}

base::Result<platform::UserInstall> systemInstallHost::installLocation() {
  return platform::UserInstallLocation(installName);
}

std::string systemInstallHost::installedVersion() {
  auto reg = platform::UserRegistry::Open();
  return reg ? qelcli::installedVersion(*reg) : "";
}

bool systemInstallHost::exists(const std::string& path) { return base::PathExists(path); }

bool systemInstallHost::sameFile(const std::string& a, const std::string& b) { return platform::SameFile(a, b); }

bool systemInstallHost::confirm(const std::string& title, const std::string& text) {
  return confirmer_ && confirmer_(title, text);
}

base::Status systemInstallHost::makeFolder(const std::string& dir) { return base::MkdirAll(dir, 0755); }

base::Status systemInstallHost::copyFile(const std::string& from, const std::string& to) {
  return qelcli::copyFile(from, to);
}

base::Status systemInstallHost::replaceWithCopy(const std::string& from, const std::string& to) {
  return qel::InstallCopy(from, to, 0755);
}

void systemInstallHost::createShortcuts(const std::string& installedExe) { qelcli::createShortcuts(installedExe); }

void systemInstallHost::registerUninstall(const std::string& installedExe) {
  if (auto reg = platform::UserRegistry::Open()) qelcli::registerUninstall(*reg, installedExe, version_);
}

void systemInstallHost::ensureRuntime() { ensureWebView2Runtime(); }

base::Status systemInstallHost::start(const std::string& exe, const std::vector<std::string>& args) {
  auto pid = platform::StartDetached(exe, args);
  if (!pid) return base::Fail(pid.error());
  return {};
}

void systemInstallHost::removeShortcuts() {
  for (const std::string& path : platform::ShortcutPaths(installName)) (void)platform::RemoveShortcut(path);
  platform::RemoveIcon(installName);
}

void systemInstallHost::deleteUninstallEntry() {
  if (auto reg = platform::UserRegistry::Open()) (void)reg->DeleteKey(uninstallKey);
}

// A running executable may be removed with its folder here, so the folder
// goes at once, also when the uninstall runs from the installed copy.
base::Status systemInstallHost::removeFolder(const std::string& dir) { return base::RemoveAll(dir); }

base::Result<bool> maybeSelfInstall(installHost& host, std::string_view version) {
  auto running = host.executablePath();
  if (!running) return base::Fail(running.error());
  auto target = host.installLocation();
  if (!target) return false;
  const std::string& installed = target->executable;

  if (host.sameFile(*running, installed)) {
    if (host.installedVersion() != version) host.registerUninstall(installed);
    return false;
  }
  if (host.exists(installed)) {
    if (shouldRefreshInstall(version, host.installedVersion())) refreshInstall(host, *running, installed);
    // An installed copy is used even when this one is not newer.
    return host.start(installed, handOverArgs).has_value();
  }
  if (!confirmInstall(host, installed)) return false;
  const bool folderExisted = host.exists(target->folder);
  if (!host.makeFolder(target->folder)) return false;
  if (!host.copyFile(*running, installed)) {
    // A failed first install leaves no empty folder behind (the copy
    // removes what it wrote).
    if (!folderExisted) (void)host.removeFolder(target->folder);
    return false;
  }
  host.createShortcuts(installed);
  host.registerUninstall(installed);
  host.ensureRuntime();
  return host.start(installed, handOverArgs).has_value();
}

base::Result<bool> maybeSelfInstall() {
  systemInstallHost host;
  return maybeSelfInstall(host, buildVersion);
}

void correctInstalledVersion(installHost& host, std::string_view version) {
  auto running = host.executablePath();
  auto target = host.installLocation();
  if (!running || !target || !host.sameFile(*running, target->executable)) return;
  if (host.installedVersion() != version) host.registerUninstall(target->executable);
}

void correctInstalledVersion(std::string_view version) {
  systemInstallHost host(nullptr, platform::ExecutablePath(), std::string(version));
  correctInstalledVersion(host, version);
}

bool shouldRefreshInstall(std::string_view version, std::string_view installed) {
  if (qel::CompareVersions(version, "") <= 0) return false;
  return installed.empty() || qel::CompareVersions(version, installed) > 0;
}

void refreshInstall(installHost& host, const std::string& running, const std::string& installed) {
  // The new copy is written beside the installed one and takes its name in
  // one step: the shortcuts never meet half a program or none, whenever
  // this process is stopped. The backup "<installed>.old" stays until the
  // installed copy's next start removes it.
  if (!host.replaceWithCopy(running, installed)) return;
  host.createShortcuts(installed);
  host.registerUninstall(installed);
  host.ensureRuntime();
}

std::string installQuestion(std::string_view installFolder) {
  // Each system's own names for what is added and what may be fetched.
  const platform::InstallWords& words = platform::InstallWording();
  std::string network =
      words.fetchedRuntime.empty()
          ? std::string("sign in and browse the agent store; nothing is downloaded to install the app")
          : fmt::format("sign in, browse the agent store, and fetch {} if this PC lacks it", words.fetchedRuntime);
  return fmt::format(
      "Install orvel-store?\n\n• Copies the app to {}\n• Adds {}\n• Uses the network to {}\n\nYour "
      "prompts, files, and agent outputs always stay on this machine.\n\nChoose No to run without installing.",
      installFolder, words.shortcutsAdded, network);
}

bool confirmInstall(installHost& host, const std::string& installedExe) {
  return host.confirm(std::string(installQuestionTitle), installQuestion(base::DirName(installedExe)));
}

base::Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::PathError("open", to, e));
  }
  base::Status st = copyInto(in, out, from, to);
  ::close(in);
  if (st && ::fchmod(out, 0755) != 0) st = base::Fail(base::PathError("chmod", to, errno));
  if (::close(out) != 0 && st) st = base::Fail(base::PathError("close", to, errno));
  // What was written is no working program: nothing may start it later.
  if (!st) (void)::unlink(to.c_str());
  return st;
}

std::string appIconPNG(std::string_view ico) {
  // The icon file's directory: a 6-byte header (0, type 1, count), then
  // 16 bytes per image, its size and offset at 8 and 12 (little-endian).
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(ico[at + i])) << (8 * i);
    return v;
  };
  if (ico.size() < 6 || le(0, 2) != 0 || le(2, 2) != 1) return "";
  const size_t count = le(4, 2);
  std::string_view best;
  uint32_t bestWidth = 0;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); i++) {
    const size_t entry = 6 + 16 * i;
    const size_t size = le(entry + 8, 4), offset = le(entry + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view image = ico.substr(offset, size);
    if (!base::HasPrefix(image, "\x89PNG\r\n\x1a\n")) continue;  // an old bitmap image
    uint32_t width = le(entry, 1);
    if (width == 0) width = 256;  // 0 stands for 256
    if (best.empty() || width > bestWidth) best = image, bestWidth = width;
  }
  return std::string(best);
}

void createShortcuts(const std::string& installedExe) {
  platform::Shortcut s;
  s.name = std::string(installName);
  s.target = installedExe;
  s.working_dir = base::DirName(installedExe);
  s.description = std::string(shortcutDescription);
  // The launchers show the app's icon, and the desktop puts the app's
  // window under it.
  if (platform::InstallIcon(installName, appIconPNG(qelconsole::FaviconICO))) s.icon = std::string(installName);
  s.windowClass = std::string(appWindowClass);
  for (const std::string& path : platform::ShortcutPaths(installName)) (void)platform::CreateShortcut(path, s);
}

std::vector<platform::RegistryValue> uninstallValues(const std::string& installedExe, std::string_view version) {
  return {
      {"DisplayName", std::string(installName)},
      {"DisplayVersion", std::string(version)},
      {"Publisher", std::string(installName)},
      {"InstallLocation", base::DirName(installedExe)},
      {"DisplayIcon", installedExe},
      {"UninstallString", fmt::format("\"{}\" uninstall", installedExe)},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
}

void registerUninstall(platform::UserRegistry& registry, const std::string& installedExe, std::string_view version) {
  (void)registry.SetValues(uninstallKey, uninstallValues(installedExe, version));
}

std::string installedVersion(const platform::UserRegistry& registry) {
  auto v = registry.GetString(uninstallKey, "DisplayVersion");
  return v ? *v : "";
}

base::Result<bool> selfUninstall(installHost& host) {
  // Installed: the uninstall entry names a version, or the folder is there.
  bool found = !host.installedVersion().empty();
  auto target = host.installLocation();
  if (target && host.exists(target->folder)) found = true;
  host.removeShortcuts();
  host.deleteUninstallEntry();
  if (!target) return found;
  if (auto st = host.removeFolder(target->folder); !st) return base::Fail(st.error());
  return found;
}

base::Result<bool> selfUninstall() {
  systemInstallHost host(nullptr);
  return selfUninstall(host);
}

}  // namespace qelcli
