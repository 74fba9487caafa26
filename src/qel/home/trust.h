// The home folder another account can change is refused, as ssh refuses
// such a folder: whoever may write in it (or in a folder above it) can put
// their own program where a run starts one, their own key where the vault
// reads its key, their own wrapper where the runner keeps it, and have it
// all run or read as this account.
//
// One rule (platform::CheckTrustedPath): the home and each folder above it
// (each link on the way followed and asked the same) belong to this
// account or root and nobody else may write in them, a sticky folder above
// the home such as /tmp excepted; and the same, sticky or not, for what the
// runner trusts inside the home: the wrapper's folder, an agent's work
// folder and its environment's folders, interpreter and ready stamp. What
// fails stops the command with one message that names the entry, its
// owner and mode, and the command that mends it.
//
// Called before anything runs agent code (executeLocal and the
// environment it prepares), opens the vault (its lock) or starts the
// console. Each check is one lstat per component of the path, and runs
// again at every use: a folder mended since is taken at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel {

// The home folder (Home) once it passes the rule; made (0700, with its
// parents) when missing, then checked again, so that another account that
// made it first in a shared folder is caught. Errors: Home's, "qel: create
// %s: %w", and the refusal (below).
base::Result<std::string> TrustedHome();

// `base`, then `inside` (relative to it), held to the rule; `what` names
// the path in the message ("the agent's environment"). True when it all
// exists; false when some of it is missing, everything before passing.
// Errors: the refusal (below), a component that cannot be looked at
// (PathError).
base::Result<bool> CheckTrusted(std::string_view what, const std::string& base, std::string_view inside = {});
// The same for several paths inside `base` (asked once): true when they
// all exist. The message names the folder they share inside `base`.
base::Result<bool> CheckTrusted(std::string_view what, const std::string& base,
                                std::span<const std::string_view> inside);

// A refusal wraps platform::ErrUntrustedPath (with its UntrustedPath) and
// reads
//   qel: <what> <path> is not safe to use: <entry> is owned by <owner>
//   with mode <mode>, so <other accounts|that account> can change what
//   orvel runs and reads — <mending>
// where the mending is "make it yours alone: run `chmod go-w <entry>`"
// for an entry others may write; for the home or a folder above it owned
// by another account, "it must be yours or root's: run `sudo chown <you>
// <entry>`, or set QEL_HOME to a folder of your own"; for such an entry
// inside the home, "remove it: run `sudo rm -rf <entry>`"; and for a
// shared folder (sticky, open to all) named as the home itself, "it is a
// folder every account shares: set QEL_HOME to a folder of your own". A
// link on the way reads "the link <entry> is owned by <owner>".

}  // namespace qel
