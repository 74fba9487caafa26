// The update and uninstall commands: the running executable replaced by
// a published release, and the per-user installation removed.
#include <fmt/format.h>

#include <cstdlib>

#include "base/text.h"
#include "cli/flags.h"
#include "cli/outside_text.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cmd/qel/clients.h"
#include "cmd/qel/commands.h"
#include "cmd/qel/globals.h"
#include "cmd/qel/selfinstall.h"
#include "qel/home/config.h"
#include "qel/update/update.h"

namespace qelcli {

namespace {

// How the uninstall message names the home folder: the one QEL_HOME sets,
// else its usual place.
std::string homeForMessage() {
  const char* set = std::getenv("QEL_HOME");
  // A blank value counts as unset, and a home that cannot be determined also falls through to the
  // usual place, so the message always has a folder to name.
  if (set && !base::IsBlank(set)) {
    if (auto home = qel::Home()) return *home;
  }
  return "~/.qel";
}

}  // namespace

// Lists the published releases, settles on one, asks for consent and replaces the executable. Each
// early return before ApplyUpdate leaves the program as it was.
base::Status cmdUpdate(const Invocation& inv) {
  cli::FlagSet fs("update");
  bool yes = false;
  fs.BoolVar(yes, "yes", false, "skip the confirmation prompt");
  auto arg = cli::parseFlagsAroundArg(fs, inv.args);
  if (!arg) return base::Fail(arg.error());

  auto fetched = qel::FetchReleaseManifest(inv.ctx, serverURL(inv.globals));
  if (!fetched) return base::Fail(fetched.error());
  const auto& list = fetched->Manifest.Releases;
  if (list.empty()) return base::Fail(base::Error::New("no releases published yet"));

  fmt::print(inv.out, "Releases (this build: {}):\n", buildVersion);
  for (const auto& r : list) {
    std::string_view marker = qel::CompareVersions(r.Version, buildVersion) == 0 ? "* " : "  ";
    fmt::print(inv.out, "{}{:<10} {:<7} published {}\n", marker, cli::visibleLine(r.Version),
               cli::visibleLine(r.Channel), cli::visibleLine(r.PublishedAt));
  }

  std::string target = *arg;
  if (target.empty()) {
    // Without a version argument the first release listed is the candidate, so this relies on the
    // manifest's order. It must compare above this build: if both are 1.4.0 the result is 0 and
    // the command stops. A version named by the user skips this test, which is how an older one
    // can be chosen.
    target = list.front().Version;
    if (qel::CompareVersions(target, buildVersion) <= 0) {
      fmt::print(inv.out, "\nAlready up to date ({}). Pass a version to switch to a specific release.\n", buildVersion);
      return {};
    }
  }
  auto rel = fetched->Manifest.FindRelease(target);
  if (!rel) return base::Fail(base::Errorf("version {} is not in the current release window", base::Quote(target)));

  if (!yes) {
    std::string_view kind = rel->Channel == "beta" ? "Beta release" : "stable release";
    fmt::print(inv.out, "\nUpdate this app to {} {}? The binary is replaced in place after a checksum check. [y/N] ",
               kind, cli::visibleLine(rel->Version));
    std::fflush(inv.out);
    auto answer = inv.in.ReadLine(inv.ctx);
    // An interrupt at the prompt ends the open line and returns the context's error. A read that
    // fails otherwise, such as at the end of input, becomes an empty answer below and so means no.
    if (!answer && inv.ctx.Done()) {
      fmt::print(inv.out, "\n");
      return base::Fail(inv.ctx.Err());
    }
    std::string a = answer ? base::ToLower(base::TrimSpace(*answer)) : "";
    // Consent has to be explicit: " Yes " is trimmed and lowercased and passes, while a bare Enter
    // aborts with a success status.
    if (a != "y" && a != "yes") {
      fmt::print(inv.out, "aborted — nothing was changed\n");
      return {};
    }
  }

  auto exe = qel::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  std::fflush(inv.out);
  // Declared outside the block so that the result outlives the progress line, which is gone before
  // any outcome is printed.
  base::Status applied;
  {
    cli::progressLine line(inv.err, cli::isTerminal(inv.err), "orvel " + rel->Version);
    applied = qel::ApplyUpdate(inv.ctx, fetched->DownloadBase, *exe, *rel,
                               [&line](int64_t got, int64_t total) { line.update(got, total); });
  }
  // Returning here keeps the recorded version unchanged when the update failed.
  if (!applied) return applied;
  // The installed copy, replaced, is now of that version.
  correctInstalledVersion(rel->Version);
  fmt::print(inv.out, "✓ updated to {} — the next orvel invocation runs the new version\n",
             cli::visibleLine(rel->Version));
  return {};
}

base::Status cmdUninstall(const Invocation& inv) {
  cli::FlagSet fs("uninstall");
  if (auto st = fs.Parse(inv.args); !st) return st;
  auto found = selfUninstall();
  if (!found) return base::Fail(found.error());
  // Having nothing to remove is told apart from an error and ends in success.
  if (!*found) {
    fmt::print(inv.out,
               "orvel-store is not installed for this user, so nothing was removed. Your agents and login under {} "
               "are as they were.\n",
               homeForMessage());
    return {};
  }
  fmt::print(inv.out,
             "orvel-store removed. Your agents and login under {} were kept; delete that folder to purge "
             "them too.\n",
             homeForMessage());
  return {};
}

}  // namespace qelcli
