/*
 * Pins the exact results and error texts of the runtime table, the name and adapter-target checks,
 * and two binding helpers, EnvEntries and ParseAgentToolRef. Most tests walk a small table of
 * inputs and stream the failing input into the message. The tests share no state and can run in
 * any order. Error messages are compared whole, so rewording one means changing its test too.
 */
#include "agentrun/runtime.h"

#include <gtest/gtest.h>

#include "agentrun/bindings.h"
#include "base/text.h"

namespace agentrun {
namespace {

TEST(Runtimes, Tables) {
  // "langchain" sorts before "python", so this order shows that "python" is placed first rather
  // than sorted in.
  EXPECT_EQ(SupportedRuntimes(), (std::vector<std::string>{"python", "langchain"}));
  EXPECT_EQ(AdapterFileNames(), (std::vector<std::string>{"qel_langchain_adapter.py"}));
  ASSERT_EQ(adapterRuntimes().size(), 1u);
  const auto& lc = adapterRuntimes().at("langchain");
  EXPECT_EQ(lc.File, "qel_langchain_adapter.py");
  EXPECT_NE(lc.Source.find("def run("), std::string_view::npos);
}

TEST(NormalizeRuntime, Names) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "python"},          {"  ", "python"},           {"python", "python"},
      {" PyThon\n", "python"}, {"langchain", "langchain"}, {"\tLangChain ", "langchain"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeRuntime(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  for (std::string bad : {" Ruby ", "python3", "lang chain"}) {
    auto r = NormalizeRuntime(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrUnknownRuntime));
    // The name is matched trimmed and lower-cased but quoted as given: " Ruby " keeps its spaces
    // and capital in the message.
    EXPECT_EQ(r.error().message(), "unknown agent runtime " + base::Quote(bad) + " (supported: python, langchain)");
  }
  EXPECT_EQ(ErrUnknownRuntime.message(), "unknown agent runtime");
}

TEST(RequiresAdapter, OnlyAdapterRuntimes) {
  EXPECT_TRUE(RequiresAdapter("langchain"));
  EXPECT_TRUE(RequiresAdapter(" LANGCHAIN\n"));
  // A blank name stands for "python", so it needs no adapter. An unknown name also gives false
  // rather than an error, so false does not prove that the runtime exists.
  EXPECT_FALSE(RequiresAdapter(""));
  EXPECT_FALSE(RequiresAdapter("python"));
  EXPECT_FALSE(RequiresAdapter("ruby"));
}

TEST(ValidateAdapterTarget, Patterns) {
  for (std::string good : {"chain:support_chain", " chain:support_chain\n", "pkg.sub_2.mod:_obj", "_m:O9"}) {
    auto s = ValidateAdapterTarget(good);
    EXPECT_TRUE(s) << good << ": " << s.error().message();
  }
  // Each entry breaks the pattern in its own way, such as a missing colon, an empty side, a dotted
  // object, a second colon, a leading digit or an empty module segment. Whitespace is trimmed only
  // at the ends, so "mod :x" fails.
  for (std::string bad : {"chain.support_chain", "chain:", ":obj", "chain:a.b", "a:b:c", "9mod:x", "mod:9x",
                          "pkg..mod:x", "pkg.:x", "mod :x", "mod:x\ny", "m\xC3\xA9:x", "mod-x:y"}) {
    auto s = ValidateAdapterTarget(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "adapter_target " + base::Quote(bad) +
                                       " must be \"module:object\" — the colon separates the module from the runnable "
                                       "inside it");
  }
  for (std::string blank : {"", " \t\n"}) {
    auto s = ValidateAdapterTarget(blank);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "adapter_target is required for an adapter runtime (e.g. \"chain:support_chain\")");
  }
}

// This function splits without validating: "chain:a:b" still yields "chain", though
// ValidateAdapterTarget refuses a second colon.
TEST(AdapterTargetModule, TopLevelModuleOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"chain:support_chain", "chain"},
      {" chain:support_chain ", "chain"},
      {"pkg.chain:x", ""},
      {"chain", ""},
      {"chain:a:b", "chain"},
      {":x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AdapterTargetModule(c.in), c.want) << c.in;
}

TEST(EnvEntries, FiltersAndSorts) {
  // Entries are dropped for a name that is not an ASCII identifier, or for a value holding a
  // newline or NUL; a carriage return and an empty value stay. The explicit length 3 keeps the NUL
  // from cutting its value short.
  std::map<std::string, std::string> binds = {
      {"b_KEY", "2"},
      {"A_KEY", "1"},
      {"_x", ""},
      {"MY-KEY", "hyphen"},
      {"9LIVES", "digit"},
      {"MULTI", "a\nb"},
      {"CR", "a\rb"},
      {"NUL", std::string("a\0b", 3)},
      {"", "empty name"},
      {"SP ACE", "x"},
      {"URL", "http://x?a=b&c=d"},
      {"\xC3\xA9T\xC3\xA9", "x"},
      {"A", "x"},
  };
  EXPECT_EQ(EnvEntries(binds),
            (std::vector<std::string>{"A=x", "A_KEY=1", "CR=a\rb", "URL=http://x?a=b&c=d", "_x=", "b_KEY=2"}));
  EXPECT_TRUE(EnvEntries({}).empty());
}

// The prefix is case-sensitive, and blanks around the reference are trimmed. A version suffix
// stays in the result, while a prefix with nothing after it gives no value.
TEST(ParseAgentToolRef, Prefix) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"agent:acme/summarizer", "acme/summarizer"},
      {"  agent:  acme/summarizer@1.2 \n", "acme/summarizer@1.2"},
      {"agent:", std::nullopt},
      {"agent:   \t", std::nullopt},
      {"acme/summarizer", std::nullopt},
      {"Agent:acme/x", std::nullopt},
      {"mcp:server/tool", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAgentToolRef(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agentrun
