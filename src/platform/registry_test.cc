/*
 * Checks UserRegistry against a real file in a temporary folder: where Open places it, the exact
 * text and modes SetValues leaves, what GetString finds and what DeleteKey clears away. The first
 * test goes through Open and the environment; the others hand the constructor a path. Calls within
 * a test build on the file left by the calls before them, so their order matters.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;

// The backslashes belong to one flat name and open no nested levels: the file holds a single entry
// for it.
constexpr std::string_view kKey = "Software\\Example\\Uninstall\\app";

TEST(UserRegistry, LivesInTheUserSettingsFolder) {
  testsupport::TempDir dir("registry-test-");
  testsupport::ScopedEnv env;
  env.Set("HOME", dir.path());
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  auto reg = UserRegistry::Open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->file(), dir.file(".config/orvel-store/registry.json"));
  // Open follows the variable as it stands at the call, and once it is set HOME no longer decides
  // the place.
  env.Set("XDG_CONFIG_HOME", dir.file("cfg"));
  reg = UserRegistry::Open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->file(), dir.file("cfg/orvel-store/registry.json"));
}

TEST(UserRegistry, ValuesKeepTheirKindsAndTheirOrder) {
  testsupport::TempDir dir("registry-test-");
  UserRegistry reg(dir.file("cfg/orvel-store/registry.json"));
  EXPECT_FALSE(reg.GetString(kKey, "DisplayVersion"));

  ASSERT_TRUE(reg.SetValues(
      kKey,
      {{"DisplayName", std::string("app")}, {"DisplayVersion", std::string("1.0.0")}, {"NoModify", uint32_t{1}}}));
  // Set between the two calls for kKey, so the second of those has to find its key ahead of
  // "Other" again.
  ASSERT_TRUE(reg.SetValues("Other", {{"Zeta", std::string("z")}}));
  // Setting again replaces in place and appends what is new.
  ASSERT_TRUE(reg.SetValues(kKey, {{"DisplayVersion", std::string("1.1.0")}, {"Big", uint32_t{4294967295u}}}));

  // The whole text is compared, indentation and last line break included. JSON doubles the
  // backslashes of kKey. DisplayVersion keeps its second place with the new text, and Big, the
  // largest uint32_t, comes out unsigned.
  EXPECT_EQ(ReadAll(reg.file()), R"({
  "Software\\Example\\Uninstall\\app": {
    "DisplayName": "app",
    "DisplayVersion": "1.1.0",
    "NoModify": 1,
    "Big": 4294967295
  },
  "Other": {
    "Zeta": "z"
  }
}
)");
  EXPECT_EQ(ModeOf(reg.file()), 0600u);
  EXPECT_EQ(ModeOf(dir.file("cfg/orvel-store")), 0700u);

  auto v = reg.GetString(kKey, "DisplayVersion");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "1.1.0");
  // A number is no text, and names match exactly.
  EXPECT_FALSE(reg.GetString(kKey, "NoModify"));
  EXPECT_FALSE(reg.GetString(kKey, "displayversion"));
  EXPECT_FALSE(reg.GetString("software\\example\\uninstall\\app", "DisplayVersion"));
}

TEST(UserRegistry, DeletingTheLastKeyLeavesNothingBehind) {
  testsupport::TempDir dir("registry-test-");
  const std::string folder = dir.file("cfg/orvel-store");
  UserRegistry reg(base::JoinPath(folder, "registry.json"));
  EXPECT_TRUE(reg.DeleteKey(kKey));  // no file yet
  ASSERT_TRUE(reg.SetValues(kKey, {{"A", std::string("a")}}));
  ASSERT_TRUE(reg.SetValues("Other", {{"B", std::string("b")}}));

  ASSERT_TRUE(reg.DeleteKey(kKey));
  EXPECT_FALSE(reg.GetString(kKey, "A"));
  auto b = reg.GetString("Other", "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "b");
  EXPECT_TRUE(reg.DeleteKey(kKey));  // already gone

  // Taking the last key removes the file and its folder but goes no higher: "cfg" stays.
  ASSERT_TRUE(reg.DeleteKey("Other"));
  EXPECT_FALSE(base::PathExists(folder));
  EXPECT_TRUE(base::PathExists(dir.file("cfg")));

  // A folder that holds something else stays.
  ASSERT_TRUE(reg.SetValues(kKey, {{"A", std::string("a")}}));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(folder, "keep"), "x", 0600));
  ASSERT_TRUE(reg.DeleteKey(kKey));
  EXPECT_FALSE(base::PathExists(reg.file()));
  EXPECT_TRUE(base::PathExists(base::JoinPath(folder, "keep")));
}

TEST(UserRegistry, AFileItCannotReadIsNeverOverwritten) {
  testsupport::TempDir dir("registry-test-");
  UserRegistry reg(dir.file("registry.json"));
  // In turn: broken JSON, a list in place of the object, a key that maps to a text, and a good
  // object with text after it.
  for (std::string text : {std::string("{not json"), std::string("[1, 2]"), std::string(R"({"k": "v"})"),
                           std::string(R"({"k": {"a": 1}} trailing)")}) {
    ASSERT_TRUE(base::WriteFile(reg.file(), text, 0600));
    auto set = reg.SetValues(kKey, {{"A", std::string("a")}});
    ASSERT_FALSE(set) << text;
    EXPECT_NE(set.error().message().find(reg.file()), std::string::npos) << set.error().message();
    EXPECT_FALSE(reg.DeleteKey("k")) << text;
    EXPECT_FALSE(reg.GetString("k", "a")) << text;
    EXPECT_EQ(ReadAll(reg.file()), text);
  }
}

}  // namespace
}  // namespace platform
