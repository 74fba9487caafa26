#include "qel/home/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "platform/paths.h"

namespace qel {

const base::Error ErrNotSignedIn = base::Error::New("qel: not signed in (run `orvel login`)");

namespace {

constexpr mode_t kConfigMode = 0600;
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
  if (!profile) return base::Fail(base::Wrapf(profile.error(), "qel: resolve home dir: {}", profile.error()));
  return base::JoinPath(*profile, ".qel");
}

base::Result<std::string> configPath() {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, "config.json");
}

base::Result<Config> Load() {
  auto path = configPath();
  if (!path) return base::Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return base::Fail(ErrNotSignedIn);
    return base::Fail(base::Wrapf(text.error(), "qel: read config: {}", text.error()));
  }
  auto cfg = decodeConfig(*text);
  if (!cfg) return base::Fail(base::Wrapf(cfg.error(), "qel: parse config {}: {}", *path, cfg.error()));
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
  return normalizeURL(PublicStoreURL);
}

bool Config::SignedIn() const { return !base::IsBlank(Token); }

base::Status Config::Save() const {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  if (auto s = base::MkdirAll(*home, kHomeMode); !s)
    return base::Fail(base::Wrapf(s.error(), "qel: create {}: {}", *home, s.error()));
  std::string data;
  try {
    data = encodeConfig(*this);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: encode config: {}", e.what()));
  }
  // Replaced through a temporary file so that a torn write cannot lose the
  // sign-in that was there before.
  std::string path = base::JoinPath(*home, "config.json");
  if (auto s = base::WriteFileAtomic(path, data, kConfigMode); !s)
    return base::Fail(base::Wrapf(s.error(), "qel: write config: {}", s.error()));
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
    return base::Fail(base::Wrapf(e, "qel: remove config: {}", e));
  }
  return {};
}

}  // namespace qel
