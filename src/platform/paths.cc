#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace platform {

namespace {

// An XDG base folder: the variable when it holds an absolute path (the
// base-directory rules ignore relative ones), else `fallback` in the
// profile folder.
base::Result<std::string> xdgDir(const char* var, std::string_view fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return base::CleanPath(v);
  auto profile = UserProfileDir();
  if (!profile) return profile;
  return base::JoinPath(*profile, fallback);
}

// The answer of `xdg-user-dir DESKTOP`, or empty when it could not be had.
std::string askXdgUserDir() {
  ProcessSpec spec;
  spec.program = "xdg-user-dir";
  spec.args = {"DESKTOP"};
  spec.env = CurrentEnviron();
  spec.pipe_stderr = false;
  auto proc = Process::Start(std::move(spec));
  if (!proc) return "";
  auto out = base::ReadAll([&](char* buf, size_t n) { return (*proc)->ReadOutput((*proc)->stdout_fd(), buf, n); },
                           "xdg-user-dir", 64 * 1024);
  if (!(*proc)->Wait() || !out) return "";
  return base::TrimSpace(*out);
}

}  // namespace

base::Result<std::string> UserProfileDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::string(out->pw_dir);
  return base::Fail(base::Error::New("$HOME is not defined"));
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (!t || !*t) return "/tmp";
  // A relative setting names a folder under the current one: made whole
  // here, so that a child started in another folder finds the same one.
  if (t[0] != '/') {
    if (auto abs = base::AbsPath(t)) return *abs;
  }
  return t;
}

std::string PrivateTempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return TempDir();
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (run && run[0] == '/' && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0777) == 0700)
    return run;
  return TempDir();
}

void SettleTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (!t || !*t || t[0] == '/') return;
  ::setenv("TMPDIR", TempDir().c_str(), 1);
}

base::Result<std::string> UserDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

base::Result<std::string> UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string UserDesktopDir() {
  auto profile = UserProfileDir();
  std::string dir = askXdgUserDir();
  if (dir.empty()) {
    if (!profile) return "";
    dir = base::JoinPath(*profile, "Desktop");
  }
  if (dir.front() != '/') return "";
  dir = base::CleanPath(dir);
  if (profile && dir == base::CleanPath(*profile)) return "";
  return dir;
}

}  // namespace platform
