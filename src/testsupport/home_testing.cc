/*
 * Member order carries the clean-up: `env_` is destroyed first, so the variables are restored
 * before `root_` removes the folder.
 */
#include "testsupport/home_testing.h"

#include "qel/home/config.h"

namespace testsupport {

TempHome::TempHome(std::string_view sub)
    : root_("qel-home-"), home_(sub.empty() ? root_.path() : base::JoinPath(root_.path(), sub)) {
  env_.Set("QEL_HOME", home_);
  env_.Unset("QEL_API_URL");
  env_.Set(qel::kFallbackStoreTestEnv, kNoStoreURL);
}

}  // namespace testsupport
