#include "platform/trusted_path.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <span>
#include <vector>

#include "platform/shell_words.h"

namespace platform {

const base::Error ErrUntrustedPath = base::Error::New("others can change it");

namespace {

// Links followed in one check before it gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// Stands in the queue of components where `base` ends (no component is
// empty): what comes after it is held to the strict rule.
constexpr std::string_view kBaseEnd = "";

std::string accountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return "";
}

std::string ownerText(uid_t uid) {
  std::string name = accountName(uid);
  if (uid == 0 && name == "root") return name;
  if (name.empty()) return fmt::format("uid {}", uid);
  return fmt::format("{} (uid {})", name, uid);
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The rule for one component; `strict`: no sticky exception.
bool passes(const struct stat& st, bool strict) {
  if (!trustedOwner(st.st_uid)) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if ((st.st_mode & 022) == 0) return true;
  return !strict && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

base::Error untrusted(const std::string& path, const struct stat& st) {
  UntrustedPath u;
  u.path = path;
  u.owner = ownerText(st.st_uid);
  u.access = fmt::format("mode {:04o}", st.st_mode & 07777);
  u.link = S_ISLNK(st.st_mode);
  u.foreign = !trustedOwner(st.st_uid);
  const std::string arg = ShellArgument(path);
  // Root needs no sudo; anyone else does for what is not theirs.
  const bool mine = st.st_uid == ::geteuid();
  const std::string sudo = ::geteuid() == 0 || mine ? "" : "sudo ";
  if (u.foreign) {
    std::string me = accountName(::geteuid());
    if (me.empty()) me = std::to_string(::geteuid());
    u.mend = fmt::format("sudo chown {}{} {}", u.link ? "-h " : "", ShellArgument(me), arg);
    if (::geteuid() == 0) u.mend.erase(0, 5);
  } else if (!(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
    // A sticky folder open to all is a shared one: closing it would break
    // its other users.
    u.mend = sudo + "chmod go-w " + arg;
  }
  u.remove = sudo + (S_ISDIR(st.st_mode) ? "rm -rf " : "rm ") + arg;
  std::string message = fmt::format("{} is owned by {} with {}", path, u.owner, u.access);
  return base::Error::WithPayload(std::move(message), std::move(u), &ErrUntrustedPath);
}

void pushComponents(std::deque<std::string>& todo, std::string_view path, bool front) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (front) {
    todo.insert(todo.begin(), parts.begin(), parts.end());
  } else {
    todo.insert(todo.end(), parts.begin(), parts.end());
  }
}

std::string parentOf(const std::string& resolved) {
  size_t slash = resolved.find_last_of('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return resolved.substr(0, slash);
}

// Where a walk stands: `at` is resolved (no link in it) and every folder
// of it has passed; `st` is its lstat; `strict` once `base` is behind.
struct walkState {
  std::string at = "/";
  struct stat st {};
  bool strict = false;
  int links = 0;
};

// Resolves the components of `todo` from `w` (see CheckTrustedPath).
base::Result<bool> walk(walkState& w, std::deque<std::string> todo) {
  std::string& at = w.at;
  struct stat& st = w.st;
  bool& strict = w.strict;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == kBaseEnd) {
      strict = true;
      if (!passes(st, true)) return base::Fail(untrusted(at, st));
      continue;
    }
    // The folder `name` is looked up in must pass before anything in it
    // counts (its own rule was asked when it was reached; "/" is asked
    // here).
    if (at == "/" && !passes(st, strict)) return base::Fail(untrusted(at, st));
    if (name == "..") {
      at = parentOf(at);
      if (::lstat(at.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", at, errno));
      continue;
    }
    std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat next_st {};
    if (::lstat(next.c_str(), &next_st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return base::Fail(base::PathError("lstat", next, errno));
    }
    if (!passes(next_st, strict)) return base::Fail(untrusted(next, next_st));
    if (S_ISLNK(next_st.st_mode)) {
      if (++w.links > kMaxLinks) return base::Fail(base::PathError("lstat", next, ELOOP));
      std::string target(static_cast<size_t>(next_st.st_size > 0 ? next_st.st_size : 256) + 1, '\0');
      ssize_t n;
      while ((n = ::readlink(next.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size())) {
        if (target.size() > (1u << 16)) return base::Fail(base::PathError("readlink", next, ENAMETOOLONG));
        target.resize(target.size() * 2);
      }
      if (n < 0) {
        if (errno == ENOENT) return false;
        return base::Fail(base::PathError("readlink", next, errno));
      }
      target.resize(static_cast<size_t>(n));
      // The target is looked up from the folder that holds the link, or
      // from the top. From the top, the folders that lead to it are held to
      // the rule of those that lead to `base` and the target itself (once
      // resolved) to the strict one, should it be due here: a link inside
      // may name the system's interpreter in a folder below /tmp.
      if (!target.empty() && target.front() == '/') {
        at = "/";
        if (::lstat("/", &st) != 0) return base::Fail(base::PathError("lstat", "/", errno));
        if (strict) todo.emplace_front(kBaseEnd);
        strict = false;
      }
      pushComponents(todo, target, true);
      continue;
    }
    // Anything but a folder ends the path: a name after it does not exist.
    bool more = false;
    for (const auto& rest : todo) {
      if (rest != kBaseEnd) {
        more = true;
        break;
      }
    }
    if (more && !S_ISDIR(next_st.st_mode)) return false;
    at = std::move(next);
    st = next_st;
  }
  return true;
}

}  // namespace

base::Result<bool> CheckTrustedPath(const std::string& base, std::span<const std::string_view> inside) {
  std::string start = base;
  if (start.empty() || start.front() != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return base::Fail(base::SysError("getcwd", errno));
      cwd.resize(cwd.size() * 2);
    }
    start = std::string(cwd.data()) + "/" + start;
  }
  walkState w;
  if (::lstat("/", &w.st) != 0) return base::Fail(base::PathError("lstat", "/", errno));
  std::deque<std::string> todo;
  pushComponents(todo, start, false);
  todo.emplace_back(kBaseEnd);
  ORVEL_ASSIGN_OR_RETURN(bool exists, walk(w, std::move(todo)));
  // Each path inside from where `base` resolved: its folders are asked
  // once.
  for (std::string_view rest : inside) {
    if (!exists) break;
    walkState from = w;
    std::deque<std::string> more;
    pushComponents(more, rest, false);
    ORVEL_ASSIGN_OR_RETURN(exists, walk(from, std::move(more)));
  }
  return exists;
}

base::Result<bool> CheckTrustedPath(const std::string& base, std::string_view inside) {
  if (inside.empty()) return CheckTrustedPath(base, std::span<const std::string_view>());
  return CheckTrustedPath(base, std::span<const std::string_view>(&inside, 1));
}

}  // namespace platform
