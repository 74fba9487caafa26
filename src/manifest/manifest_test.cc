/*
 * Checks the queries of manifest.cc on manifests built directly in memory, without Decode or
 * Validate. That allows states validation would refuse, such as required names that are not
 * properties or a modality in upper case. Most tests run a table of cases and label each failure
 * with its input.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

namespace manifest {
namespace {

using Names = std::vector<std::string>;

// Each name in props becomes a property with all fields empty. The names in required are taken as
// they are, so they may repeat or have no property.
Manifest withInputs(Names props, Names required) {
  Manifest m;
  for (auto& p : props) m.Inputs.Properties[p] = {};
  m.Inputs.Required = std::move(required);
  return m;
}

TEST(ManifestMedia, ModalityOrDefaultAndCanChain) {
  struct Case {
    IO out, in;
    std::string outModality;
    bool chains;
  };
  const std::vector<Case> cases = {
      {{}, {}, "text", true},
      {{"text", ""}, {}, "text", true},
      {{"  ", ""}, {"text", ""}, "text", true},
      {{"audio", "wav"}, {"audio", "mp3"}, "audio", true},  // formats are not compared
      {{"audio", ""}, {}, "audio", false},
      {{}, {"image", "png"}, "text", false},
      {{" audio\n", ""}, {"audio", ""}, "audio", true},  // the trimmed modality is the one meant
      {{"Audio", ""}, {"audio", ""}, "Audio", false},    // compared byte for byte
  };
  // The output modality is checked apart from the chaining result, so a failure shows whether the
  // trimming or the comparison went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(c.out.ModalityOrDefault(), c.outModality) << c.out.Modality;
    EXPECT_EQ(CanChain(c.out, c.in), c.chains) << c.out.Modality << " -> " << c.in.Modality;
  }
}

TEST(ManifestQueries, IsEmptyAndDeclared) {
  Manifest m;
  EXPECT_TRUE(m.IsEmpty());
  m.Inputs.Media = {"image", "png"};
  m.Outputs.Media = {"audio", ""};
  m.Inputs.LLM.Required = true;
  // "ghost" is only a required name with no property behind it, so the manifest still counts as
  // empty.
  m.Inputs.Required = {"ghost"};
  EXPECT_TRUE(m.IsEmpty()) << "media, flags and required names alone do not count";
  // One property on either side is enough, here on the outputs.
  m.Outputs.Properties["answer"] = {};
  EXPECT_FALSE(m.IsEmpty());

  EXPECT_FALSE(LLM{}.Declared());
  EXPECT_TRUE((LLM{false, true}.Declared()));
  EXPECT_TRUE((LLM{true, false}.Declared()));
}

TEST(ManifestQueries, SortedInputs) {
  struct Case {
    Names props, required, want;
  };
  // In the second row b and a come first in declared order, the repeated b is dropped, and c and d
  // follow from the map. In the fourth row x is required but not declared, so nothing is listed.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"a", "b", "c", "d"}, {"b", "a", "b"}, {"b", "a", "c", "d"}},
      {{"b", "a"}, {"ghost", "b", "ghost"}, {"b", "a"}},  // unknown names skipped
      {{}, {"x"}, {}},
      {{"z", "Z", "_", "a"}, {}, {"Z", "_", "a", "z"}},  // ascending byte order
      {{"q", "key"}, {"key", "q"}, {"key", "q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withInputs(c.props, c.required).SortedInputs(), c.want);
}

TEST(ManifestQueries, Lint) {
  const std::string warning =
      "No free-text input is declared (only API keys / connections / files). If your agent reads a question or "
      "prompt from its inputs (e.g. inputs[\"query\"]), add a plain-string input so buyers get a text box for it.";
  Manifest m;
  EXPECT_TRUE(m.Lint().empty()) << "no inputs at all";
  m.Outputs.Properties["o"] = {};
  EXPECT_TRUE(m.Lint().empty()) << "outputs do not count";

  m.Inputs.Properties["key"].Resource = "api_secret";
  m.Inputs.Properties["doc"].Resource = "file_url";
  // Both inputs name a resource, one a credential and one a file, so no plain text input is left
  // and the advice appears.
  EXPECT_EQ(m.Lint(), Names{warning});

  // One input with a blank resource is enough to silence the advice, even with the other two still
  // there.
  m.Inputs.Properties["blank"].Resource = " \t";
  EXPECT_TRUE(m.Lint().empty()) << "a blank resource is a plain value";
}

TEST(ManifestQueries, ValidateBindings) {
  // b is required twice and before a. The case with no bindings therefore expects "b, a": declared
  // order, with b named once.
  Manifest m = withInputs({"a", "b", "c"}, {"b", "a", "b"});
  struct Case {
    const char* label;
    std::map<std::string, std::string> bindings;
    std::string want;
  };
  // In "missing before undeclared" both faults are present, b missing and zzz undeclared, and the
  // missing name has to win. In "optional too" c is bound to an empty string, which is accepted
  // because c is not required.
  const std::vector<Case> cases = {
      {"all required", {{"a", "1"}, {"b", "2"}}, ""},
      {"optional too", {{"a", "1"}, {"b", "2"}, {"c", ""}}, ""},
      {"none", {}, "missing required inputs: b, a"},
      {"blank counts as missing", {{"a", " \n"}, {"b", "x"}}, "missing required inputs: a"},
      {"missing before undeclared", {{"zzz", "1"}, {"a", "1"}}, "missing required inputs: b"},
      {"undeclared", {{"a", "1"}, {"b", "2"}, {"Q\"x", "3"}}, "input \"Q\\\"x\" is not declared in the manifest"},
      {"name differs by case", {{"a", "1"}, {"B", "2"}, {"b", "2"}}, "input \"B\" is not declared in the manifest"},
  };
  for (const auto& c : cases) {
    auto st = m.ValidateBindings(c.bindings);
    // Success is turned into an empty string so that one comparison serves both outcomes. The
    // message is read only when the status has failed.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.label;
  }

  // Without declared inputs, any supplied value is undeclared.
  auto st = Manifest{}.ValidateBindings({{"prompt", "hi"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input \"prompt\" is not declared in the manifest");
  EXPECT_TRUE(Manifest{}.ValidateBindings({}));
}

TEST(ManifestResources, Classes) {
  // Two booleans that differ mean that exactly one is true, so each kind must be in one class and
  // not in both. A kind added to ResourceKinds alone fails here.
  for (const auto& k : ResourceKinds()) EXPECT_NE(IsCredentialResource(k), IsFileResource(k)) << k;
  EXPECT_TRUE(IsCredentialResource("api_secret"));
  EXPECT_TRUE(IsCredentialResource("llm_credential"));
  EXPECT_TRUE(IsCredentialResource("db_connection"));
  EXPECT_TRUE(IsFileResource("file_url"));
  EXPECT_TRUE(IsFileResource("knowledge_handle"));
  EXPECT_FALSE(IsCredentialResource(""));
  // Kinds are compared byte for byte, so the upper-case form of a known kind is no kind at all.
  EXPECT_FALSE(IsFileResource("API_SECRET"));
}

}  // namespace
}  // namespace manifest
