// Test helper: a temporary home folder (QEL_HOME) for one test.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace testsupport {

// A loopback address that nothing listens on (port 1 is never served on
// the test machines).
inline constexpr const char* kNoStoreURL = "http://127.0.0.1:1";

// Points QEL_HOME at a home folder in a new temporary folder, unsets
// QEL_API_URL so that only a saved config names a store, and points the
// fallback for when nothing names one (qel::kFallbackStoreTestEnv) at
// kNoStoreURL, for the life of the object: a store call that the test did
// not point at a store of its own fails at once with a refused connection
// instead of reaching the public store. With an empty `sub` the home is
// the temporary folder itself;
// otherwise it is `sub` inside it, not made yet (so the code under test
// makes it and its parents). At the end both variables get their old
// values back and the temporary folder goes with everything in it.
class TempHome {
 public:
  explicit TempHome(std::string_view sub = "");

  // The home folder, as QEL_HOME names it.
  const std::string& path() const { return home_; }
  // The temporary folder that holds it.
  const std::string& root() const { return root_.path(); }
  // The installed agents' folder in the home.
  std::string agents() const { return base::JoinPath(home_, "agents"); }

 private:
  TempDir root_;
  std::string home_;
  ScopedEnv env_;
};

}  // namespace testsupport
