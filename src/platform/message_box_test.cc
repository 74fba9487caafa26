/*
 * Checks that AskYesNo returns kNotShown without a usable display.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include "testsupport/env_testing.h"

namespace platform {
namespace {

TEST(AskYesNo, NoDisplayShowsNothing) {
  testsupport::ScopedEnv env;
  env.Unset("WAYLAND_DISPLAY");
  // Unset ends at the check for a named display; ":4242" passes it, so loading or initialising GTK
  // must fail.
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":4242")}) {
    env.Set("DISPLAY", display);
    EXPECT_EQ(AskYesNo("title", "question?"), YesNo::kNotShown) << display.value_or("<unset>");
  }
}

}  // namespace
}  // namespace platform
