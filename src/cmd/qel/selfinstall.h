// The per-user installation of the app, without an installer of its own.
//
// On the first start in app mode the executable offers to copy itself to
// the user's install place (platform/user_install.h), adds the menu and
// desktop shortcuts and the uninstall entry, and hands over to the
// installed copy. A copy started anywhere else later hands over to the
// installed one, refreshing it first when it is older. selfUninstall
// removes all of it and never touches the home folder (the agents, the
// vault, the saved sign-in, the history).
//
// Every step that reaches the system goes through installHost, so that the
// decisions can be followed against a fake; systemInstallHost is the real
// one. Install and refresh are best effort: their failures leave the app
// running where it is, without a message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"
#include "platform/user_install.h"

namespace qelcli {

// The installed program's name: its folder, executable and shortcuts.
inline constexpr std::string_view installName = "orvel-store";
// The uninstall entry's key in the user's registry.
inline constexpr std::string_view uninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\orvel-store";
// The shortcuts' description.
inline constexpr std::string_view shortcutDescription = "orvel-store — run AI agents on your machine";
// The title of the install question.
inline constexpr std::string_view installQuestionTitle = "orvel-store setup";

// What the self-install and the removal ask of the system.
class installHost {
 public:
  virtual ~installHost() = default;

  // The running executable's path as it was taken at start.
  virtual base::Result<std::string> executablePath() = 0;
  // The per-user install place; a failure means no install is offered.
  virtual base::Result<platform::UserInstall> installLocation() = 0;
  // The uninstall entry's "DisplayVersion"; empty when it cannot be read.
  virtual std::string installedVersion() = 0;
  // Whether something is at `path`.
  virtual bool exists(const std::string& path) = 0;
  // Whether the two paths reach one file (platform::SameFile).
  virtual bool sameFile(const std::string& a, const std::string& b) = 0;
  // Puts the install question to the user; true for Yes.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // Creates the install folder (0755, parents included).
  virtual base::Status makeFolder(const std::string& dir) = 0;
  virtual base::Status copyFile(const std::string& from, const std::string& to) = 0;
  // Puts a copy of the program `from` in the place of the executable `to`,
  // keeping the previous one as `to` + ".old" (qel::InstallCopy): `to`
  // names a whole program at every moment, a kill included, and a failure
  // leaves it as it was.
  virtual base::Status replaceWithCopy(const std::string& from, const std::string& to) = 0;
  // createShortcuts and registerUninstall (below) for this host's system.
  virtual void createShortcuts(const std::string& installedExe) = 0;
  virtual void registerUninstall(const std::string& installedExe) = 0;
  // Makes sure the app window's runtime is there; failures are silent.
  virtual void ensureRuntime() = 0;
  // Starts a program and lets it run on its own.
  virtual base::Status start(const std::string& exe, const std::vector<std::string>& args) = 0;
  // The removal's steps: the shortcuts and the uninstall entry (errors
  // ignored), then the install folder with everything in it.
  virtual void removeShortcuts() = 0;
  virtual void deleteUninstallEntry() = 0;
  virtual base::Status removeFolder(const std::string& dir) = 0;
};

// Puts the install question, given its title and text; true for Yes.
using installConfirmer = std::function<bool(const std::string& title, const std::string& text)>;

// The question as a box of the desktop (platform::AskYesNo); no desktop to
// show it on counts as No.
bool desktopConfirmer(const std::string& title, const std::string& text);

// The real system: the install place, registry, shortcuts and process
// start of src/platform, the executable path taken at start, and
// `confirmer` for the question.
class systemInstallHost : public installHost {
 public:
  explicit systemInstallHost(installConfirmer confirmer = desktopConfirmer);
  // With another running executable, for tests that stand a small program
  // in for this one.
  systemInstallHost(installConfirmer confirmer, base::Result<std::string> exe, std::string version);

  base::Result<std::string> executablePath() override { return exe_; }
  base::Result<platform::UserInstall> installLocation() override;
  std::string installedVersion() override;
  bool exists(const std::string& path) override;
  bool sameFile(const std::string& a, const std::string& b) override;
  bool confirm(const std::string& title, const std::string& text) override;
  base::Status makeFolder(const std::string& dir) override;
  base::Status copyFile(const std::string& from, const std::string& to) override;
  base::Status replaceWithCopy(const std::string& from, const std::string& to) override;
  void createShortcuts(const std::string& installedExe) override;
  void registerUninstall(const std::string& installedExe) override;
  void ensureRuntime() override;
  base::Status start(const std::string& exe, const std::vector<std::string>& args) override;
  void removeShortcuts() override;
  void deleteUninstallEntry() override;
  base::Status removeFolder(const std::string& dir) override;

 private:
  installConfirmer confirmer_;
  base::Result<std::string> exe_;
  std::string version_;
};

// The first-run install and the hand-over, for app mode before it listens.
// True when another copy of the app was started (with "app" and
// "--no-install") and this process is to end; false when the app runs
// here. The only error is a running executable whose path is unknown; app
// mode ignores it and runs here. The decisions:
//   - no install place: runs here;
//   - this is the installed executable (the same file, however reached):
//     the uninstall entry is rewritten when its version is not `version`;
//     runs here;
//   - an installed copy exists: refreshed first when shouldRefreshInstall
//     says so, then started;
//   - none yet: the question; Yes, the folder made and the copy done:
//     shortcuts, uninstall entry, runtime, then the installed copy is
//     started. No, or a failure: runs here (and asks again next time);
//   - a start that fails: runs here.
base::Result<bool> maybeSelfInstall(installHost& host, std::string_view version);
// The same on the real system with this build's version.
base::Result<bool> maybeSelfInstall();

// When the running executable is the installed one, makes the uninstall
// entry say `version` (rewriting it only when it says something else):
// for the installed copy when it skips the install step (started by a
// hand-over or a restart) and after `update` replaced it with `version`.
// The installed version is what decides whether a copy started elsewhere
// refreshes the install, so a stale one would let an older copy replace
// a newer install. Failures are ignored.
void correctInstalledVersion(installHost& host, std::string_view version);
void correctInstalledVersion(std::string_view version);

// Whether a copy of `version` should replace an installed copy of
// `installed`: when `version` is a valid version and the installed one is
// empty, unreadable or older.
bool shouldRefreshInstall(std::string_view version, std::string_view installed);

// Replaces the installed executable with the running one in one step
// (installHost::replaceWithCopy), keeping the old one as "<installed>.old"
// (the installed copy deletes it when it next starts). A failure changes
// nothing. Success also renews the shortcuts, the uninstall entry and the
// runtime.
void refreshInstall(installHost& host, const std::string& running, const std::string& installed);

// Asks whether to install into the folder of `installedExe`; true for Yes.
bool confirmInstall(installHost& host, const std::string& installedExe);

// The install question's text for an install folder.
std::string installQuestion(std::string_view installFolder);

// Copies `from` to `to`, created or truncated with mode 0755 (set also
// when it existed). The first error of opening, reading, writing or
// closing is returned, and a destination left half written is removed.
base::Status copyFile(const std::string& from, const std::string& to);

// The menu and desktop shortcuts to the installed executable, started in
// its folder, with the app's icon (installed into the user's icon theme)
// and the window's class; every failure is ignored.
void createShortcuts(const std::string& installedExe);

// The largest PNG image of an icon file (the app's embedded icon); empty
// when it holds none.
std::string appIconPNG(std::string_view ico);

// The uninstall entry's values for the installed executable and `version`,
// in the order they are written.
std::vector<platform::RegistryValue> uninstallValues(const std::string& installedExe, std::string_view version);
// Writes them into `registry`; every failure is ignored.
void registerUninstall(platform::UserRegistry& registry, const std::string& installedExe, std::string_view version);
// The entry's "DisplayVersion", or empty.
std::string installedVersion(const platform::UserRegistry& registry);

// Removes the shortcuts, the uninstall entry and the install folder; an
// unknown install place leaves nothing more to remove. True when there was
// an installation (the entry or the folder); the error is the folder's
// removal failing.
base::Result<bool> selfUninstall(installHost& host);
base::Result<bool> selfUninstall();

}  // namespace qelcli
