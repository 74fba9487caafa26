/*
 * Works out which store address and token a command uses and builds clients from them. Signed-in
 * commands go through authTarget, which ranks the flag above the environment and that above the
 * saved settings; anonymous ones need just an address.
 */
#include "cmd/qel/clients.h"

#include <cstdlib>

#include "base/text.h"
#include "qel/home/config.h"

namespace qelcli {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string normalizeURL(std::string_view url) { return base::TrimRight(base::TrimSpaceView(url), '/'); }

std::string serverURL(const GlobalFlags& globals) {
  // A --url of only blanks or slashes names no store: fall through to the
  // configured one rather than handing an empty address to the caller.
  std::string fromFlag = normalizeURL(globals.url);
  if (!fromFlag.empty()) return fromFlag;
  return qel::LoadOrDefault().ServerURL();
}

base::Result<authChoice> authTarget(const GlobalFlags& globals) {
  qel::Config saved;
  // Not being signed in is no failure yet, since a flag or the environment may supply the token;
  // other load errors end here.
  if (auto loaded = qel::Load()) {
    saved = std::move(*loaded);
  } else if (!loaded.error().Is(qel::ErrNotSignedIn)) {
    return base::Fail(loaded.error());
  }
  const std::string savedURL = normalizeURL(saved.APIBaseURL);
  const std::string savedToken = base::TrimSpace(saved.Token);

  authChoice choice;
  choice.email = saved.Email;
  choice.url = savedURL;
  if (std::string env = envValue("QEL_API_URL"); !base::IsBlank(env)) choice.url = normalizeURL(env);
  if (std::string flag = normalizeURL(globals.url); !flag.empty()) choice.url = flag;
  if (choice.url.empty()) choice.url = qel::FallbackStoreURL();

  if (std::string flag = base::TrimSpace(globals.token); !flag.empty()) {
    choice.token = flag;
  } else if (std::string env = envValue("QEL_TOKEN"); !base::IsBlank(env)) {
    choice.token = base::TrimSpace(env);
  } else {
    choice.token = savedToken;
  }

  // Keeps a saved token from reaching another store. Both addresses are normalized, so a trailing
  // slash makes no difference. The token is compared by value, so passing the saved one through
  // --token is refused too.
  if (!savedToken.empty() && choice.token == savedToken && choice.url != savedURL) {
    return base::Fail(
        base::Errorf("refusing to send the token saved for {} to {} — pass --token (or set QEL_TOKEN) for that store",
                     savedURL, choice.url));
  }
  if (choice.token.empty()) return base::Fail(qel::ErrNotSignedIn);
  return choice;
}

qel::Client anonClient(const GlobalFlags& globals) {
  qel::Config cfg;
  cfg.APIBaseURL = serverURL(globals);
  return qel::NewClient(cfg);
}

base::Result<qel::Client> authClient(const GlobalFlags& globals) {
  auto choice = authTarget(globals);
  if (!choice) return base::Fail(choice.error());
  qel::Config cfg;
  cfg.APIBaseURL = choice->url;
  cfg.Token = choice->token;
  cfg.Email = choice->email;
  return qel::NewClient(cfg);
}

}  // namespace qelcli
