#include "cmd/qel/console_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "html/html.h"
#include "platform/trusted_path.h"
#include "qel/home/config.h"
#include "qel/home/trust.h"
#include "qelconsole/core/http/guard.h"

namespace qelcli {

namespace {

bool wellFormed(std::string_view key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The key the file holds, "" for none (missing, anything but one key). A
// file that is not this account's own (a link, another account's file,
// no regular file) is never used: it is moved aside, said on `err`, and
// reads as none, so a new key takes its place. A file readable by others
// is made the owner's again.
std::string readKeyFile(const std::string& file, std::FILE* err) {
  auto held = base::ReadOwnSecretFile(file, 4096, 0600);
  if (!held) {
    if (held.error().Is(base::ErrNotOwnFile)) {
      auto aside = base::MoveAside(file);
      fmt::print(err, "console: {}: not used; {}\n", held.error().message(),
                 aside ? "moved it to " + *aside + " and made a new key"
                       : "it could not be moved aside (" + aside.error().message() + ")");
      std::fflush(err);
    }
    return "";
  }
  std::string key = base::TrimSpace(*held);
  return wellFormed(key) ? key : "";
}

constexpr std::string_view kPagePrefix = "console-open-";
constexpr std::string_view kPageSuffix = ".html";

// Opening pages that a launch which ended without stopping (a crash, a
// kill) left behind: those older than ten minutes, which no browser is
// about to read any more.
void removeStalePages(const std::string& home) {
  auto pages = base::ReadDirNames(home, [](std::string_view name, base::DirEntryType) {
    return name.starts_with(kPagePrefix) && name.ends_with(kPageSuffix);
  });
  if (!pages) return;
  const time_t before = ::time(nullptr) - 600;
  for (const std::string& name : *pages) {
    std::string path = base::JoinPath(home, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before) (void)::unlink(path.c_str());
  }
}

}  // namespace

base::Result<launchKey> takeLaunchKey(std::FILE* err) {
  // A home folder that another account can change is refused before
  // anything: it could have planted the key, or swap the vault (trust.h).
  auto home = qel::TrustedHome();
  if (!home && home.error().Is(platform::ErrUntrustedPath)) return base::Fail(home.error());
  launchKey k;
  std::string given;
  if (const char* v = std::getenv(kConsoleKeyEnv); v != nullptr && wellFormed(v)) given = v;
  ::unsetenv(kConsoleKeyEnv);
  std::optional<qelconsole::BrowserSession> handed;
  if (const char* v = std::getenv(kConsoleBrowserEnv); v != nullptr) handed = qelconsole::ParseBrowserSession(v);
  ::unsetenv(kConsoleBrowserEnv);
  k.browser = handed ? *handed : qelconsole::NewBrowserSession();
  if (home) {
    std::string file = base::JoinPath(*home, kConsoleKeyFile);
    for (int attempt = 0; attempt < 2 && k.key.empty(); attempt++) {
      if (std::string held = readKeyFile(file, err); !held.empty()) {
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
      // the file of ours holds no key and cannot be replaced by linking:
      // replace it whole.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          readKeyFile(file, err).empty() && base::WriteFileAtomic(file, fresh + "\n", 0600)) {
        k.key = fresh;
        k.file = file;
      }
    }
  }
  if (k.key.empty()) k.key = given.empty() ? base::HexEncode(base::RandomBytes(32)) : given;
  return k;
}

void handOverLaunchKey(const launchKey& k) {
  ::setenv(kConsoleKeyEnv, k.key.c_str(), 1);
  ::setenv(kConsoleBrowserEnv, qelconsole::BrowserSessionText(k.browser).c_str(), 1);
}

std::string openingLink(const std::string& url, const launchKey& k) {
  return url + "/?" + std::string(qelconsole::kTicketField) + "=" + k.browser.ticket;
}

std::string windowLink(const std::string& url, const launchKey& k) {
  return url + "/?" + std::string(qelconsole::kTicketField) + "=" + k.browser.window_ticket;
}

std::string browserURL(int port, const launchKey& k) { return "http://" + k.browser.host + ":" + std::to_string(port); }

base::Result<openingPage> openingPage::Write(const std::string& url, const std::string& ticket) {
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
  b.elem("title", "Opening orvel-store\u2026");
  b.close("head");
  b.open("body");
  // Posted, so the ticket is in no address: the console answers with its
  // cookie and sends the browser on to its home page.
  b.open("form", {{"id", "open"}, {"method", "post"}, {"action", url + std::string(qelconsole::kOpenPath)}});
  b.open("input", {{"type", "hidden"}, {"name", std::string(qelconsole::kTicketField)}, {"value", ticket}});
  b.open("p");
  b.text("Opening orvel-store\u2026 ");
  b.elem("button", {{"type", "submit"}}, "Open it");
  b.close("p");
  b.close("form");
  b.script_src(url + "/static/open.js");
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
