// The hand-written checks of binding names and adapter targets against
// the patterns they stand for.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "agentrun/internal.h"
#include "agentrun/runtime.h"

namespace agentrun {
namespace {

// PartialMatch leaves the anchoring to the pattern's own ^ and $. In RE2, $ without the multi-line
// flag matches only at the very end of the text, so "A\n" does not match.
bool matches(const char* pattern, const std::string& text) {
  RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return RE2::PartialMatch(text, re);
}

TEST(Patterns, EnvironmentNamesAgreeWithTheirPattern) {
  // The explicit length in the last entry keeps the zero byte and the "B" after it; built from the
  // literal alone, the string would end at "A".
  const std::vector<std::string> names = {
      "A",
      "_",
      "a1",
      "OPENAI_API_KEY",
      "a_b_C9",
      "1a",
      "",
      "A-B",
      "A.B",
      "\xc3\x84"
      "B",
      "A\n",
      "A B",
      "A=B",
      "A\xff",
      std::string("A\0B", 3),
  };
  for (const auto& n : names) {
    EXPECT_EQ(validEnvName(n), matches("^[A-Za-z_][A-Za-z0-9_]*$", n)) << n;
  }
}

TEST(Patterns, AdapterTargetsAgreeWithTheirPattern) {
  // Covers empty path segments, a second colon, a dotted object name and stray bytes at the end.
  // The length 4 in the last entry keeps its trailing zero byte.
  const std::vector<std::string> targets = {
      "chain:agent_chain",
      "pkg.chain:c",
      "a.b.c:d_e",
      "_x:_y",
      "pkg..chain:c",
      ".chain:c",
      "chain.:c",
      "chain:",
      ":c",
      "chain:c:d",
      "chain:c.d",
      "1chain:c",
      "chain:1c",
      "c h:x",
      "a:b\n",
      "\xc3\xa9:x",
      "chain",
      "",
      ":",
      "a.1b:c",
      "a:b ",
      std::string("a:b\0", 4),
  };
  const char* pattern = R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*:[A-Za-z_][A-Za-z0-9_]*$)";
  for (const auto& t : targets) {
    EXPECT_EQ(validAdapterTarget(t), matches(pattern, t)) << t;
  }
  // The public check trims first, as before.
  EXPECT_TRUE(ValidateAdapterTarget("  chain:agent_chain \n"));
  // Trimming does not supply a missing colon.
  EXPECT_FALSE(ValidateAdapterTarget("chain"));
}

}  // namespace
}  // namespace agentrun
