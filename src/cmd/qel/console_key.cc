#include "cmd/qel/console_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "html/html.h"
#include "qel/home/config.h"
#include "qelconsole/core/guard.h"

namespace qelcli {

namespace {

bool wellFormed(std::string_view key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The key the file holds, "" for none (missing, not a regular file,
// anything but one key). A file readable by others is made the owner's
// again.
std::string readKeyFile(const std::string& file) {
  auto held = base::ReadFileLimit(file, 4096, base::FileKind::kRegularNoLink);
  if (!held) return "";
  std::string key = base::TrimSpace(*held);
  if (!wellFormed(key)) return "";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) (void)::chmod(file.c_str(), 0600);
  return key;
}

constexpr std::string_view kPagePrefix = "console-open-";
constexpr std::string_view kPageSuffix = ".html";

// Opening pages that a launch which ended without stopping (a crash, a
// kill) left behind: those older than ten minutes, which no browser is
// about to read any more.
void removeStalePages(const std::string& home) {
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return;
  const time_t before = ::time(nullptr) - 600;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPagePrefix) || !name.ends_with(kPageSuffix)) continue;
    std::string path = base::JoinPath(home, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before) (void)::unlink(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace

launchKey takeLaunchKey() {
  launchKey k;
  std::string given;
  if (const char* v = std::getenv(kConsoleKeyEnv); v != nullptr && wellFormed(v)) given = v;
  ::unsetenv(kConsoleKeyEnv);
  auto home = qel::Home();
  if (home && base::MkdirAll(*home, 0700)) {
    std::string file = base::JoinPath(*home, kConsoleKeyFile);
    for (int attempt = 0; attempt < 2 && k.key.empty(); attempt++) {
      if (std::string held = readKeyFile(file); !held.empty()) {
        k.key = held;
        k.file = file;
        break;
      }
      std::string fresh = given.empty() ? base::HexEncode(base::RandomBytes(32)) : given;
      if (base::CreateFileExclusive(file, fresh + "\n", 0600)) {
        k.key = fresh;
        k.file = file;
        break;
      }
      // Another console made the file meanwhile (read it next round), or
      // the file holds no key and cannot be replaced by linking: replace
      // it whole.
      if (base::PathExists(file) && readKeyFile(file).empty() && base::WriteFileAtomic(file, fresh + "\n", 0600)) {
        k.key = fresh;
        k.file = file;
      }
    }
  }
  if (k.key.empty()) k.key = given.empty() ? base::HexEncode(base::RandomBytes(32)) : given;
  return k;
}

void handOverLaunchKey(const launchKey& k) { ::setenv(kConsoleKeyEnv, k.key.c_str(), 1); }

std::string openingLink(const std::string& url, const launchKey& k) { return url + "/?key=" + k.key; }

std::string browserURL(int port, const launchKey& k) {
  return "http://" + qelconsole::browserHost(k.key) + ":" + std::to_string(port);
}

base::Result<openingPage> openingPage::Write(const std::string& link) {
  ORVEL_ASSIGN_OR_RETURN(std::string home, qel::Home());
  ORVEL_TRY(base::MkdirAll(home, 0700));
  removeStalePages(home);
  openingPage p;
  p.path_ = base::JoinPath(
      home, std::string(kPagePrefix) + base::HexEncode(base::RandomBytes(12)) + std::string(kPageSuffix));
  html::Builder b;
  b.doctype();
  b.open("html", {{"lang", "en"}});
  b.open("head");
  b.open("meta", {{"charset", "utf-8"}});
  b.open("meta", {{"name", "referrer"}, {"content", "no-referrer"}});
  b.refresh(0, link);
  b.elem("title", "Opening orvel-store\u2026");
  b.close("head");
  b.open("body");
  b.open("p");
  b.text("Opening orvel-store\u2026 ");
  b.elem("a", {{"href", link}}, "Open it");
  b.close("p");
  b.close("body");
  b.close("html");
  ORVEL_TRY(base::WriteFileAtomic(p.path_, b.take(), 0600));
  return p;
}

std::string openingPage::url() const { return "file://" + path_; }

void openingPage::remove() const {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace qelcli
