// Placeholders for the commands this build does not carry yet. Each one
// fails through the normal error path. Delete a line here when the real
// function is added in its own file (see commands.h).
#include "cmd/qel/commands.h"

namespace qelcli {

base::Error notAvailable(std::string_view word) {
  return base::Errorf("orvel {} is not available yet in this build", word);
}

#define QELCLI_PENDING(fn, word) \
  base::Status fn(const base::Context&, const std::vector<std::string>&) { return base::Fail(notAvailable(word)); }

QELCLI_PENDING(cmdApp, "app")
QELCLI_PENDING(cmdConsole, "console")
QELCLI_PENDING(cmdSearch, "search")
QELCLI_PENDING(cmdInstall, "install")
QELCLI_PENDING(cmdList, "list")
QELCLI_PENDING(cmdRemove, "remove")
QELCLI_PENDING(cmdShared, "shared")
QELCLI_PENDING(cmdMaster, "master")
QELCLI_PENDING(cmdUpdate, "update")
QELCLI_PENDING(cmdUninstall, "uninstall")
QELCLI_PENDING(cmdLogin, "login")
QELCLI_PENDING(cmdLogout, "logout")
QELCLI_PENDING(cmdWhoami, "whoami")
QELCLI_PENDING(cmdNew, "new")
QELCLI_PENDING(cmdPush, "push")
QELCLI_PENDING(cmdReleases, "releases")

#undef QELCLI_PENDING

}  // namespace qelcli
