// The home folder and the saved sign-in to the orvel store ("config.json").
//
// Every call reads the environment again and looks at the file: its text
// is read again whenever the file has changed (Load), so a sign-in or
// sign-out made by another process is seen at the next call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel {

// The public store, used when neither the saved configuration nor
// QEL_API_URL names one.
inline constexpr std::string_view PublicStoreURL = "https://store.orvel.dev";

// The variable that replaces PublicStoreURL as the last resort (and only
// there): the test home sets it to a closed loopback port, so that a test
// which forgets to give a store fails at once instead of calling the
// public one. Not meant for users and not shown anywhere.
inline constexpr const char* kFallbackStoreTestEnv = "QEL_TEST_FALLBACK_STORE_URL";
// PublicStoreURL, or kFallbackStoreTestEnv's value when it is not blank;
// trimmed, with every trailing "/" removed.
std::string FallbackStoreURL();

// Returned by Load when "config.json" does not exist, and by store calls
// that need a token when none is held. Recognised by identity.
extern const base::Error ErrNotSignedIn;

// The sign-in record in "config.json"; fields in the order they are written.
struct Config {
  std::string APIBaseURL;  // "api_base_url": scheme and host, no trailing "/"
  std::string Token;       // "token": bearer token for that store (a secret)
  std::string Email;       // "email": written only when not empty

  // The store address in force: the saved address, else QEL_API_URL, else
  // FallbackStoreURL; trimmed, with every trailing "/" removed.
  std::string ServerURL() const;

  // The token is not blank.
  bool SignedIn() const;

  // Writes the three values as given to "config.json" (0600), creating the
  // home folder (0700) when missing. The file is replaced atomically, so a
  // failed write keeps the previous sign-in. A config.json that is damaged
  // (ConfigDamage) is kept first under a name of its own beside it,
  // "config.json.damaged-<UTC time as 20060102T150405Z>" (then "-2", "-3"
  // ... within one second): "qel: keep the damaged config.json: %w" when
  // that cannot be done, and nothing is written.
  base::Status Save() const;
};

// The home folder: QEL_HOME (trimmed) when not empty, else ".qel" in the
// user's profile folder. Neither created nor tested here.
base::Result<std::string> Home();

// Home() joined with `name` (base::JoinPath), for the paths asked on every
// page: each thread keeps what it made and makes it again only when
// QEL_HOME or HOME is not what it was at that thread's last call (without
// HOME, at every call). The errors are Home()'s.
base::Result<std::string> HomePath(std::string_view name);

// Reads "config.json"; ErrNotSignedIn when it does not exist. The text
// last read is kept with the file's stamp (device, inode, size and times)
// and given again while the stamp has not moved; a file changed within
// the file system's clock tick of the read is read again at every call.
base::Result<Config> Load();

// Why "config.json" cannot be used although it is there: Load's error for
// a file that cannot be read (a folder in its place, too large) or is not
// the record (empty, cut short, not JSON, not an object). None when the
// file is absent or whole, or the home folder cannot be found. Such a file
// reads as no sign-in (LoadOrDefault) until a sign-in replaces it.
std::optional<base::Error> ConfigDamage();

// Load, with QEL_API_URL overriding the saved address: when it names
// another store, only that address is returned (the saved token and e-mail
// are dropped). Any error of Load counts as no file.
Config LoadOrDefault();

// Keeps the saved store address with an empty token and no e-mail, or
// removes the file when no address was saved. No file is success.
base::Status SignOut();

// Removes "config.json"; a missing file is success.
base::Status Clear();

}  // namespace qel
