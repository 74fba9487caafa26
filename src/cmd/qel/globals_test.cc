/*
 * Runs the command line's start-up rules on fixed tables of input: taking off leading global
 * flags, choosing the debug log, and hiding secrets in logged arguments. Arguments, environment
 * value and build switch are all passed in directly, so no case depends on the environment the
 * tests run in. The expected values also fix the edges of each rule, such as where flag parsing
 * stops and how exactly a name must match.
 */
#include "cmd/qel/globals.h"

#include <gtest/gtest.h>

namespace qelcli {
namespace {

TEST(StripLeadingGlobals, ConsumesOnlyLeadingURLAndTokenFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string url;
    std::string token;
  };
  // Each row holds the arguments, the expected rest, then url and token. Only the first "="
  // separates name from value, so "--token=a=b" gives the token "a=b", and a value keeps its
  // spaces.
  const std::vector<Case> cases = {
      {{}, {}, "", ""},
      {{"list"}, {"list"}, "", ""},
      {{"--url", "https://a", "list"}, {"list"}, "https://a", ""},
      {{"-url", "https://a"}, {}, "https://a", ""},
      {{"--url=https://a", "whoami"}, {"whoami"}, "https://a", ""},
      {{"---url=x", "ls"}, {"ls"}, "x", ""},
      {{"--url=", "ls"}, {"ls"}, "", ""},
      {{"--url= spaced/ ", "ls"}, {"ls"}, " spaced/ ", ""},
      {{"--token", "t1", "--url", "u", "whoami", "-v"}, {"whoami", "-v"}, "u", "t1"},
      {{"--token=a=b"}, {}, "", "a=b"},
      // A repeated flag keeps the last value.
      {{"--url", "one", "--url=two", "list"}, {"list"}, "two", ""},
      // The value is taken as it is, even when it looks like a flag.
      {{"--url", "--token", "ls"}, {"ls"}, "--token", ""},
      // Not global: no dash, another name, or after the command word.
      {{"url", "x"}, {"url", "x"}, "", ""},
      {{"--urls", "x"}, {"--urls", "x"}, "", ""},
      {{"--URL", "x"}, {"--URL", "x"}, "", ""},
      {{"-", "x"}, {"-", "x"}, "", ""},
      {{"--", "--url", "x"}, {"--", "--url", "x"}, "", ""},
      {{"whoami", "--token", "t"}, {"whoami", "--token", "t"}, "", ""},
      {{"--url", "u", "list", "--url", "v"}, {"list", "--url", "v"}, "u", ""},
  };
  for (const Case& c : cases) {
    auto split = stripLeadingGlobals(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // The lines below dereference the result, so a failed parse has to end the test here; the
    // label names the row.
    ASSERT_TRUE(split) << label << ": " << split.error().message();
    EXPECT_EQ(split->rest, c.rest) << label;
    EXPECT_EQ(split->globals.url, c.url) << label;
    EXPECT_EQ(split->globals.token, c.token) << label;
  }
}

// The message spells the flag with two dashes however it was typed: "-token" is reported as
// "--token".
TEST(StripLeadingGlobals, FlagWithoutValueFails) {
  for (auto [args, msg] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--url"}, "--url needs a value"},
           {{"-token"}, "--token needs a value"},
           {{"--url", "u", "--token"}, "--token needs a value"},
       }) {
    auto rest = stripLeadingGlobals(args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), msg);
  }
}

TEST(DebugLogging, EnvironmentDecidesElseTheBuildSwitch) {
  struct Case {
    const char* env;
    std::string_view defaultSwitch;
    bool want;
  };
  // The environment value is trimmed and lower-cased, so " Yes " counts as on. The build switch is
  // compared exactly, so "true" and " 1" leave the log off.
  const Case cases[] = {
      {"1", "", true},      {"on", "", true},     {" Yes ", "", true},      {"TRUE", "", true},
      {"0", "1", false},    {"no", "1", false},   {"Off", "1", false},      {" false\n", "1", false},
      {nullptr, "", false}, {nullptr, "1", true}, {"", "1", true},          {"maybe", "", false},
      {"maybe", "1", true}, {"2", "", false},     {nullptr, "true", false}, {nullptr, " 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debugLogging(c.env, c.defaultSwitch), c.want) << (c.env ? c.env : "(unset)") << " / " << c.defaultSwitch;
  }
}

// A --var value keeps its name and loses what follows the "=", so "API_KEY=sk-123" becomes
// "API_KEY=[redacted]"; without an "=" the whole value is replaced.
TEST(RedactedArgs, HidesTokenAndCodeValues) {
  EXPECT_EQ(redactedArgs({"--token", "s3cret", "login", "--code=123456", "-email", "a@b"}),
            (std::vector<std::string>{"--token", "[redacted]", "login", "--code=[redacted]", "-email", "a@b"}));
  EXPECT_EQ(redactedArgs({"-token=x", "-code", "9", "---token", "y", "--token="}),
            (std::vector<std::string>{"-token=[redacted]", "-code", "[redacted]", "---token", "[redacted]",
                                      "--token=[redacted]"}));
  // A flag at the very end has no value to hide; other words stay.
  EXPECT_EQ(redactedArgs({"run", "x", "--var", "API_KEY=sk-123", "--var=B=2", "-var", "novalue"}),
            (std::vector<std::string>{"run", "x", "--var", "API_KEY=[redacted]", "--var=B=[redacted]", "-var",
                                      "[redacted]"}));
  EXPECT_EQ(redactedArgs({"login", "--token"}), (std::vector<std::string>{"login", "--token"}));
  // A word without a dash, or a longer name such as "--tokens", is no match, so its neighbour
  // stays readable.
  EXPECT_EQ(redactedArgs({"token", "x", "--tokens", "y"}), (std::vector<std::string>{"token", "x", "--tokens", "y"}));
}

}  // namespace
}  // namespace qelcli
