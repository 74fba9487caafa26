#include "cmd/qel/console_key.h"

#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/home/config.h"

namespace qelcli {

namespace {

bool wellFormed(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

launchKey takeLaunchKey() {
  launchKey k;
  if (const char* given = std::getenv(kConsoleKeyEnv); given != nullptr && wellFormed(given)) k.key = given;
  ::unsetenv(kConsoleKeyEnv);
  if (k.key.empty()) k.key = base::HexEncode(base::RandomBytes(32));
  auto home = qel::Home();
  if (!home) return k;
  if (!base::MkdirAll(*home, 0700)) return k;
  std::string file = base::JoinPath(*home, kConsoleKeyFile);
  if (base::WriteFileAtomic(file, k.key + "\n", 0600)) k.file = file;
  return k;
}

void dropLaunchKey(const launchKey& k) {
  if (k.file.empty()) return;
  auto held = base::ReadFile(k.file);
  if (held && base::TrimSpace(*held) == k.key) (void)base::RemoveAll(k.file);
}

void handOverLaunchKey(const launchKey& k) { ::setenv(kConsoleKeyEnv, k.key.c_str(), 1); }

std::string openingLink(const std::string& url, const launchKey& k) { return url + "/?key=" + k.key; }

}  // namespace qelcli
