/*
 * Turns a failed path check into one refusal that says how to mend it. TrustedHome sends the home
 * through CheckTrusted, which asks platform::CheckTrustedPath and hands any failure to refusal.
 * The advice there depends on who owns the entry and whether insideHome places it under the home.
 */
#include "qel/home/trust.h"

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "platform/trusted_path.h"
#include "qel/home/config.h"

namespace qel {

namespace {

// Whether `entry` (a resolved path) lies strictly inside the home.
bool insideHome(const std::string& entry) {
  // An unresolvable home counts as "not inside", so the refusal then never suggests a removal.
  auto home = Home();
  if (!home) return false;
  char resolved[PATH_MAX];
  if (::realpath(home->c_str(), resolved) == nullptr) return false;
  std::string prefix = resolved;
  if (!base::HasSuffix(prefix, "/")) prefix += "/";
  // The closing slash keeps out the home itself and siblings: "/u/home/" matches "/u/home/dev" but
  // not "/u/home2".
  return base::HasPrefix(entry, prefix);
}

// An error that carries no UntrustedPath, such as a failed lookup, passes through unchanged.
base::Error refusal(std::string_view what, const std::string& path, const base::Error& cause) {
  const auto* u = cause.As<platform::UntrustedPath>();
  if (u == nullptr) return cause;
  std::string mending;
  if (!u->foreign) {
    mending = u->mend.empty() ? "it is a folder every account shares: set QEL_HOME to a folder of your own"
                              : "make it yours alone: run `" + u->mend + "`";
  } else if (insideHome(u->path)) {
    mending = "remove it: run `" + u->remove + "`";
  } else {
    mending = "it must be yours or root's: run `" + u->mend + "`, or set QEL_HOME to a folder of your own";
  }
  std::string entry = u->link ? "the link " + u->path + " is owned by " + u->owner
                              : u->path + " is owned by " + u->owner + " with " + u->access;
  return base::Wrapf(cause, "qel: {} {} is not safe to use: {}, so {} can change what orvel runs and reads — {}", what,
                     path, entry, u->foreign ? "that account" : "other accounts", mending);
}

}  // namespace

base::Result<bool> CheckTrusted(std::string_view what, const std::string& base, std::string_view inside) {
  // An empty `inside` becomes an empty span, not a span of one empty name.
  if (inside.empty()) return CheckTrusted(what, base, std::span<const std::string_view>());
  return CheckTrusted(what, base, std::span<const std::string_view>(&inside, 1));
}

base::Result<bool> CheckTrusted(std::string_view what, const std::string& base,
                                std::span<const std::string_view> inside) {
  auto r = platform::CheckTrustedPath(base, inside);
  if (r) return *r;
  // Named: the path inside, or the folder that the paths inside share.
  std::string_view shared = inside.empty() ? std::string_view() : inside.front();
  for (std::string_view other : inside.subspan(inside.empty() ? 0 : 1)) {
    size_t n = 0;
    while (n < shared.size() && n < other.size() && shared[n] == other[n]) n++;
    // Cuts back to a whole component when the match ends inside one: "venv/bin/python" and
    // "venv/bin/pip" match up to "venv/bin/p", which becomes "venv/bin".
    if (n < shared.size() || (n < other.size() && other[n] != '/')) {
      size_t slash = shared.substr(0, n).rfind('/');
      n = slash == std::string_view::npos ? 0 : slash;
    }
    shared = shared.substr(0, n);
  }
  return base::Fail(refusal(what, shared.empty() ? base : base::JoinPath(base, shared), r.error()));
}

base::Result<std::string> TrustedHome() {
  ORVEL_ASSIGN_OR_RETURN(std::string home, Home());
  // Checked before making anything, so no folder is created below one that is refused.
  ORVEL_ASSIGN_OR_RETURN(bool exists, CheckTrusted("the home folder", home));
  if (exists) return home;
  if (auto st = base::MkdirAll(home, 0700); !st) return base::Fail(base::Wrap(st.error(), "qel: create {}", home));
  ORVEL_ASSIGN_OR_RETURN(exists, CheckTrusted("the home folder", home));
  // The folder can vanish between MkdirAll and the second check.
  if (!exists) return base::Fail(base::PathError("open", home, ENOENT));
  return home;
}

}  // namespace qel
