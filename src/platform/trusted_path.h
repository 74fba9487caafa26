// Whether a path is this account's alone: the test ssh makes of the
// folders it reads keys from, for the folders orvel runs code from and
// keeps secrets in. Nobody but this account and the administrator may be
// able to change what the path names, or any folder it is reached through,
// or the links on the way; another account that can would swap in its own
// files (a program, a key) between any check of them and their use.
//
// On Linux that is a question of owners and mode bits, asked with lstat of
// every component as the path resolves (links followed, their targets
// asked in turn). A Windows build asks each folder's owner and access list
// instead (who besides this account and the administrators may write,
// delete or change permissions), behind this same interface.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// What fails the rule, for the person who must mend it. Carried by the
// error of CheckTrustedPath (As<UntrustedPath>), which wraps
// ErrUntrustedPath.
struct UntrustedPath {
  std::string path;    // the folder, link or file that fails, as it resolved
  std::string owner;   // its owner, for people: "nobody (uid 65534)", "root"
  std::string access;  // who may write it, for people: "mode 0777"
  bool link = false;   // it is a link
  // It is owned by an account other than this one and the administrator
  // (else others may write it).
  bool foreign = false;
  // The command that makes it safe where it stands: "chmod go-w /x", or,
  // for another account's, "sudo chown alice /x"; empty when no command
  // does (a shared folder such as /tmp named as the folder itself).
  std::string mend;
  // The command that takes it away: "rm -rf /x" ("sudo rm -rf /x" for
  // another account's).
  std::string remove;
};

extern const base::Error ErrUntrustedPath;

// Checks `base` and then, when given, `inside` (a path relative to `base`)
// as the system resolves them, component by component, links included,
// against one rule:
// - every folder that leads to `base` is owned by this account or root and
//   writable by nobody else, unless its sticky bit is set (as on /tmp):
//   there others may add names but never rename or remove this account's;
// - `base` itself, and every folder, link target and file from there on,
//   is owned by this account or root and writable by nobody else, sticky
//   or not;
// - every link on the way is owned by this account or root (in a sticky
//   folder, another account may have put it there), and its target is
//   asked in its place; the folders that lead to an absolute target are
//   asked as those that lead to `base` are (a link inside may name an
//   interpreter kept below /tmp).
// A relative `base` is taken from the current folder. True when the whole
// path exists; false when a component is missing (or is no folder where
// one is needed), everything before it having passed: the caller that
// makes what is missing then makes it in folders nobody else can write.
// Errors: ErrUntrustedPath with UntrustedPath ("<path> is owned by
// <owner> with <access>"); PathError of a component that cannot be read
// (lstat, readlink, ELOOP past 40 links).
base::Result<bool> CheckTrustedPath(const std::string& base, std::string_view inside = {});
// The same for several paths inside `base`, which is resolved once: true
// when they all exist.
base::Result<bool> CheckTrustedPath(const std::string& base, std::span<const std::string_view> inside);

}  // namespace platform
