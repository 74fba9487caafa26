#include "qel/home/config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/paths.h"
#include "qel/home/config_internal.h"

namespace qel {

const base::Error ErrNotSignedIn = base::Error::New("qel: not signed in (run `orvel login`)");

namespace {

constexpr mode_t kConfigMode = 0600;
// config.json holds an address, a token and an e-mail: far below this.
constexpr int64_t kMaxConfigBytes = 1 << 20;
constexpr mode_t kHomeMode = 0700;

// The current user's profile folder.
base::Result<std::string> userProfileDir() { return platform::UserProfileDir(); }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Trims white space, then every trailing "/".
std::string normalizeURL(std::string_view url) { return base::TrimRight(base::TrimSpaceView(url), '/'); }

// The keys of "config.json" in written order.
template <typename V, typename R>
void visitConfig(V& v, R& r) {
  v("api_base_url", r.APIBaseURL);
  v("token", r.Token);
  v("email", r.Email, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(Config, visitConfig)

namespace {

base::Result<Config> decodeConfig(std::string_view text) { return base::DecodeObjectText<Config>(text, "Config"); }

std::string encodeConfig(const Config& c) { return base::Marshal(ToJson(c), 2) + "\n"; }

}  // namespace

base::Result<std::string> Home() {
  std::string fromEnv = base::TrimSpace(envValue("QEL_HOME"));
  if (!fromEnv.empty()) return fromEnv;
  auto profile = userProfileDir();
  if (!profile) return base::Fail(base::Wrap(profile.error(), "qel: resolve home dir"));
  return base::JoinPath(*profile, ".qel");
}

namespace {

// The paths HomePath made on this thread, with the variables they were
// made from.
struct keptHomePath {
  std::string name, qelHome, home, path;
};

}  // namespace

base::Result<std::string> HomePath(std::string_view name) {
  // Each thread keeps its own: the pages of many connections at once share
  // nothing here.
  thread_local std::vector<keptHomePath> kept;
  const char* qelHome = std::getenv("QEL_HOME");
  const char* home = std::getenv("HOME");
  // Without HOME the profile folder comes from the user database: no
  // variable says when it changes.
  auto make = [&]() -> base::Result<std::string> {
    auto h = Home();
    if (!h) return base::Fail(h.error());
    return base::JoinPath(*h, name);
  };
  if (!home || !*home) return make();
  std::string_view q = qelHome ? qelHome : "";
  auto it = std::find_if(kept.begin(), kept.end(), [&](const keptHomePath& k) { return k.name == name; });
  if (it != kept.end() && it->qelHome == q && it->home == home) return it->path;
  auto path = make();
  if (!path) return path;
  if (it == kept.end()) it = kept.insert(kept.end(), keptHomePath{std::string(name), "", "", ""});
  it->qelHome = q;
  it->home = home;
  it->path = *path;
  return path;
}

base::Result<std::string> configPath() { return HomePath("config.json"); }

namespace {

int64_t nanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// What the file looked like. Any write moves its change time, and a file
// renamed over it (as Save and every other writer of it do) is another
// file, so an equal stamp is the same text, but for a change made within
// the file system's clock tick of the stamp's own.
struct configStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const configStamp&) const = default;
};

std::optional<configStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return configStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

// The file system's clock tick, generously: a stamp this close to now
// could be the stamp of a later change too.
constexpr int64_t kStampTick = kConfigStampTickNanos;

bool settled(const configStamp& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosOf(now) - std::max(st.mtime, st.ctime) > kStampTick;
}

// The configuration as last read, with the file's stamp then: the gate
// asks for it on every page.
struct keptConfig {
  std::string path;
  configStamp stamp;
  Config cfg;
};
struct keptState {
  std::mutex mu;
  std::optional<keptConfig> kept;  // guarded by mu
};
// Never destroyed: a thread may still load at exit.
keptState& keptOf() {
  static auto* s = new keptState();
  return *s;
}
std::atomic<uint64_t> reads{0};

}  // namespace

uint64_t configReads() { return reads.load(); }

base::Result<Config> Load() {
  auto path = configPath();
  if (!path) return base::Fail(path.error());
  // Taken before the text is read: a change between the two leaves a
  // stamp that no longer matches, and the file is read again next time.
  std::optional<configStamp> stamp = stampOf(*path);
  keptState& k = keptOf();
  if (stamp) {
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.kept && k.kept->path == *path && k.kept->stamp == *stamp) return k.kept->cfg;
  }
  reads++;
  // A regular file only (a link to one is fine): a FIFO or a device in
  // its place is refused at once instead of hanging or filling memory.
  auto text = base::ReadFileLimit(*path, kMaxConfigBytes, base::FileKind::kRegular);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return base::Fail(ErrNotSignedIn);
    return base::Fail(base::Wrap(text.error(), "qel: read config"));
  }
  auto cfg = decodeConfig(*text);
  // Without the text the parser quotes: it may be a piece of the token.
  if (!cfg) return base::Fail(base::Errorf("qel: parse config {}: {}", *path, base::WithoutQuotedInput(cfg.error())));
  std::lock_guard<std::mutex> lock(k.mu);
  if (stamp && settled(*stamp)) {
    k.kept = keptConfig{*path, *stamp, *cfg};
  } else {
    k.kept.reset();
  }
  return cfg;
}

Config LoadOrDefault() {
  Config cfg;
  if (auto loaded = Load()) cfg = std::move(*loaded);
  std::string fromEnv = normalizeURL(envValue("QEL_API_URL"));
  if (!fromEnv.empty() && fromEnv != base::TrimRight(cfg.APIBaseURL, '/')) {
    Config other;
    other.APIBaseURL = fromEnv;
    return other;
  }
  return cfg;
}

std::string Config::ServerURL() const {
  if (!base::IsBlank(APIBaseURL)) return normalizeURL(APIBaseURL);
  std::string fromEnv = envValue("QEL_API_URL");
  if (!base::IsBlank(fromEnv)) return normalizeURL(fromEnv);
  return FallbackStoreURL();
}

std::string FallbackStoreURL() {
  std::string fromEnv = envValue(kFallbackStoreTestEnv);
  return normalizeURL(base::IsBlank(fromEnv) ? PublicStoreURL : std::string_view(fromEnv));
}

bool Config::SignedIn() const { return !base::IsBlank(Token); }

std::optional<base::Error> ConfigDamage() {
  auto cfg = Load();
  if (cfg || cfg.error().Is(ErrNotSignedIn)) return std::nullopt;
  // The home folder itself is no damage of the file.
  if (!configPath()) return std::nullopt;
  return cfg.error();
}

std::string damagedConfigName(base::SysTime at, int n) {
  std::string stamp;
  for (char c : base::FormatRFC3339(at))
    if (c != '-' && c != ':') stamp += c;
  std::string name = std::string(kDamagedConfigPrefix) + stamp;
  if (n > 1) name += "-" + std::to_string(n);
  return name;
}

namespace {

// How long a temporary file of an interrupted Save stays before the next
// Save removes it.
constexpr std::chrono::minutes kConfigLeftoverAge{10};

// How many names keepDamagedConfig tries for one second.
constexpr int kDamagedNameTries = 100;

// A config.json that is there but cannot be used goes to a name of its
// own beside it before Save writes the new one, so that what the user had
// (another store's address, a token typed by hand) is never lost. A
// regular file is linked to that name: config.json stays as it was until
// the new file is renamed over it, which is the one change it sees, so a
// process killed at any point leaves the old file or the new one, and at
// most an extra name for the old bytes. A folder or another kind of entry
// in its place can only be renamed away first; until the new file is in,
// that leaves no config.json, which reads as signed out, as the damaged
// entry did. Error: "qel: keep the damaged config.json: %w".
base::Status keepDamagedConfig(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there (or nothing to keep)
  if (!ConfigDamage()) return {};
  const bool regular = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  const std::string dir = base::DirName(path);
  const base::SysTime now = std::chrono::system_clock::now();
  for (int n = 1; n <= kDamagedNameTries; n++) {
    const std::string kept = base::JoinPath(dir, damagedConfigName(now, n));
    if (regular) {
      if (::link(path.c_str(), kept.c_str()) == 0) return {};
    } else if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST)
      return base::Fail(
          base::Wrap(base::PathError(regular ? "link" : "rename", path, errno), "qel: keep the damaged config.json"));
  }
  return base::Fail(base::Wrap(base::PathError("link", path, EEXIST), "qel: keep the damaged config.json"));
}

}  // namespace

base::Status Config::Save() const {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  if (auto s = base::MkdirAll(*home, kHomeMode); !s) return base::Fail(base::Wrap(s.error(), "qel: create {}", *home));
  std::string data;
  try {
    data = encodeConfig(*this);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: encode config: {}", e.what()));
  }
  std::string path = base::JoinPath(*home, "config.json");
  // A write killed before its rename left its temporary file, token and
  // all. Writers of config.json take no lock, so only a leftover untouched
  // for longer than any live write goes; a writer stopped for that long
  // finds its rename failing and says so.
  base::RemoveAtomicLeftovers(path, kConfigLeftoverAge);
  ORVEL_TRY(keepDamagedConfig(path));
  // Replaced through a temporary file so that a torn write cannot lose the
  // sign-in that was there before.
  if (auto s = base::WriteFileAtomic(path, data, kConfigMode); !s)
    return base::Fail(base::Wrap(s.error(), "qel: write config"));
  return {};
}

base::Status SignOut() {
  auto cfg = Load();
  if (!cfg) {
    if (cfg.error().Is(ErrNotSignedIn)) return {};
    return base::Fail(cfg.error());
  }
  if (!base::IsBlank(cfg->APIBaseURL)) {
    Config kept;
    kept.APIBaseURL = cfg->APIBaseURL;
    return kept.Save();
  }
  return Clear();
}

base::Status Clear() {
  auto path = configPath();
  if (!path) return base::Fail(path.error());
  if (std::remove(path->c_str()) != 0 && errno != ENOENT) {
    auto e = base::PathError("remove", *path, errno);
    return base::Fail(base::Wrap(e, "qel: remove config"));
  }
  return {};
}

}  // namespace qel
