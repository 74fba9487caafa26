/*
 * Checks how a step config turns into a set of agent files with one entry, and how an adapter is
 * added to that set. The case tables compare whole file maps and whole error messages, so a
 * reworded error or an unexpected extra file fails them. The sealing tests take their expected
 * contents from adapterRuntimes() and RenderAdapterConfig; the text of the latter is then pinned
 * line by line, and its quoting by the pyQuote table.
 */
#include "agentrun/bundle.h"

#include <gtest/gtest.h>

#include "agentrun/internal.h"
#include "agentrun/runtime.h"
#include "base/text.h"

namespace agentrun {
namespace {

using base::Json;

// The cases follow the order of choice in ResolveBundle: "code" applies when "files" is absent or
// null, and then "entry" and "runtime" are not looked at. With files, a named entry wins, then
// inference.py, then main.py, then the file of an adapter sealed earlier. An entry or runtime of
// the wrong type reads as blank, so {"entry": 7} still ends at main.py.
TEST(ResolveBundle, ChoosesFilesAndEntry) {
  struct Case {
    std::string name;
    Json cfg;
    // The complete expected map, not a subset: a runtime that counts as plain must add no adapter
    // files.
    FileMap files;
    std::string entry;
  } cases[] = {
      {"single code file", Json{{"code", "  def run(i): return {}\n"}},
       FileMap{{"step_module.py", "  def run(i): return {}\n"}}, "step_module.py"},
      {"null files falls back to code", Json{{"files", nullptr}, {"code", "x"}}, FileMap{{"step_module.py", "x"}},
       "step_module.py"},
      {"code ignores the rest", Json{{"code", "x"}, {"entry", "nope.py"}, {"runtime", "langchain"}},
       FileMap{{"step_module.py", "x"}}, "step_module.py"},
      {"explicit entry trimmed", Json{{"files", {{"a.py", "A"}, {"b.py", "B"}}}, {"entry", " b.py\n"}},
       FileMap{{"a.py", "A"}, {"b.py", "B"}}, "b.py"},
      {"inference.py before main.py", Json{{"files", {{"main.py", "M"}, {"inference.py", "I"}}}},
       FileMap{{"main.py", "M"}, {"inference.py", "I"}}, "inference.py"},
      {"main.py", Json{{"files", {{"main.py", "M"}, {"util.py", "U"}}}, {"entry", "  "}},
       FileMap{{"main.py", "M"}, {"util.py", "U"}}, "main.py"},
      {"entry of the wrong type is blank", Json{{"files", {{"main.py", "M"}}}, {"entry", 7}}, FileMap{{"main.py", "M"}},
       "main.py"},
      {"sealed bundle", Json{{"files", {{"qel_langchain_adapter.py", "S"}, {"chain.py", "C"}}}},
       FileMap{{"qel_langchain_adapter.py", "S"}, {"chain.py", "C"}}, "qel_langchain_adapter.py"},
      {"python runtime is plain", Json{{"files", {{"main.py", "M"}}}, {"runtime", " Python "}},
       FileMap{{"main.py", "M"}}, "main.py"},
      {"unknown runtime is plain", Json{{"files", {{"main.py", "M"}}}, {"runtime", "ruby"}}, FileMap{{"main.py", "M"}},
       "main.py"},
      {"runtime of the wrong type is plain", Json{{"files", {{"main.py", "M"}}}, {"runtime", true}},
       FileMap{{"main.py", "M"}}, "main.py"},
  };
  for (const auto& c : cases) {
    auto r = ResolveBundle(c.cfg);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Files, c.files) << c.name;
    EXPECT_EQ(r->Entry, c.entry) << c.name;
  }
}

// Where a config has two faults, the case fixes which one is reported. A langchain config with
// entry "x.py" and no adapter_target fails on the entry, because the entry is matched against the
// files before sealing looks at the target. A "files" value of the wrong type fails even when
// "code" is usable; there is no fallback.
TEST(ResolveBundle, Errors) {
  struct Case {
    Json cfg;
    std::string want;
  } cases[] = {
      {Json::object(), "config.code is empty and config.files is unset"},
      {Json(nullptr), "config.code is empty and config.files is unset"},
      {Json{{"code", " \n\t"}}, "config.code is empty and config.files is unset"},
      {Json{{"code", 5}}, "config.code is empty and config.files is unset"},
      {Json{{"files", Json::array({"main.py"})}}, "config.files must be an object"},
      {Json{{"files", "main.py"}, {"code", "x"}}, "config.files must be an object"},
      {Json{{"files", Json::object()}}, "config.files is empty"},
      {Json{{"files", {{"main.py", "M"}, {"data\"1", 5}}}}, "config.files[\"data\\\"1\"] must be a string"},
      {Json{{"files", {{"main.py", "M"}}}, {"entry", "app.py"}},
       "config.entry \"app.py\" does not match any file in config.files"},
      {Json{{"files", {{"app.py", "A"}, {"util.py", "U"}}}},
       "config.files must contain inference.py or main.py when config.entry is unset"},
      {Json{{"files", {{"main.py", "M"}}}, {"runtime", "langchain"}, {"entry", "x.py"}},
       "config.entry \"x.py\" does not match any file in config.files"},
      {Json{{"files", {{"main.py", "M"}}}, {"runtime", "langchain"}},
       "adapter_target is required for an adapter runtime (e.g. \"chain:support_chain\")"},
  };
  for (const auto& c : cases) {
    auto r = ResolveBundle(c.cfg);
    ASSERT_FALSE(r) << c.cfg.dump();
    EXPECT_EQ(r.error().message(), c.want) << c.cfg.dump();
  }
}

// An adapter runtime takes its entry from the adapter, so this config needs neither an entry nor a
// main.py.
TEST(ResolveBundle, AdapterRuntimeSealsTheFiles) {
  Json cfg = {{"files", {{"chain.py", "support_chain = None\n"}, {"requirements.txt", "x\n"}}},
              {"runtime", " LangChain "},
              {"adapter_target", "chain:support_chain"}};
  auto r = ResolveBundle(cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Entry, "qel_langchain_adapter.py");
  // The two files given plus two added ones: the adapter's source and its generated config module.
  ASSERT_EQ(r->Files.size(), 4u);
  EXPECT_EQ(r->Files["chain.py"], "support_chain = None\n");
  EXPECT_EQ(r->Files["requirements.txt"], "x\n");
  EXPECT_EQ(r->Files["qel_langchain_adapter.py"], adapterRuntimes().at("langchain").Source);
  EXPECT_EQ(r->Files["qel_adapter_config.py"], RenderAdapterConfig("chain:support_chain"));
}

// Calls SealAdapter directly, for what a step config does not show: replaced files, the plain
// runtime and each way to refuse.
TEST(SealAdapter, SealsOrRefuses) {
  // Holds old copies under both names that sealing writes, as when a sealed bundle is sealed
  // again.
  FileMap files = {{"chain.py", "C"}, {"qel_adapter_config.py", "stale"}, {"qel_langchain_adapter.py", "old"}};

  auto r = SealAdapter(" LangChain\t", files, "chain.py", " pkg.chains:support_chain ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Entry, "qel_langchain_adapter.py");
  // Still three, because both sealed names were present and their contents are overwritten rather
  // than added. An insert that keeps existing keys would leave "stale" and "old" in place.
  EXPECT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(r->Files["chain.py"], "C");
  EXPECT_EQ(r->Files["qel_langchain_adapter.py"], adapterRuntimes().at("langchain").Source);
  EXPECT_EQ(r->Files["qel_adapter_config.py"], RenderAdapterConfig("pkg.chains:support_chain"));
  EXPECT_EQ(files.at("qel_adapter_config.py"), "stale");  // the caller's map is a copy

  // An empty runtime has no adapter, so the function returns before it validates the target, and
  // the empty target is no error.
  r = SealAdapter("", files, "chain.py", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, files);
  EXPECT_EQ(r->Entry, "chain.py");

  // A target must have exactly one colon between two names, so both "chain.support_chain" and
  // "a:b:c" are refused. The message quotes the target as it was given, with its outer spaces.
  struct Case {
    std::string runtime, target, want;
  } cases[] = {
      {"langchain", "chain.support_chain",
       "adapter_target \"chain.support_chain\" must be \"module:object\" — the colon separates the module from the "
       "runnable inside it"},
      {"langchain", " a:b:c ",
       "adapter_target \" a:b:c \" must be \"module:object\" — the colon separates the module from the runnable inside "
       "it"},
      {"langchain", "  ", "adapter_target is required for an adapter runtime (e.g. \"chain:support_chain\")"},
      {"crewai", "chain:x", "unknown agent runtime \"crewai\" (supported: python, langchain)"},
  };
  for (const auto& c : cases) {
    auto s = SealAdapter(c.runtime, files, "chain.py", c.target);
    ASSERT_FALSE(s) << c.target;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // The error also has to match the ErrUnknownRuntime kind, so that callers can test for it
  // without comparing text. The target is valid here, which leaves the runtime as the sole cause.
  EXPECT_TRUE(SealAdapter("crewai", files, "", "a:b").error().Is(ErrUnknownRuntime));
}

// The target is trimmed before it is quoted; the newline after it in the input must not turn up as
// \n in the literal.
TEST(RenderAdapterConfig, CommentsThenTarget) {
  std::string text = RenderAdapterConfig("  chain:support_chain\n");
  auto lines = base::Split(text, "\n");
  // Three comment lines, the assignment, and the empty piece that follows the final newline.
  ASSERT_EQ(lines.size(), 5u) << text;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
  EXPECT_NE(text.find("ADAPTER_TARGET environment variable"), std::string::npos);
  EXPECT_NE(text.find("step_config.adapter_target"), std::string::npos);
  EXPECT_EQ(lines[3], "ADAPTER_TARGET = \"chain:support_chain\"");
  EXPECT_EQ(lines[4], "");
}

// Quotes, backslashes, CR, LF and NUL are escaped, while a tab, single quotes and non-ASCII
// characters pass through unchanged. Each invalid byte becomes its own U+FFFD, so \xff\xfe gives
// two. The NUL case passes its length of 5, since a string built from the bare literal would end
// at the NUL.
TEST(PyQuote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"chain:x", "\"chain:x\""},
      {"a\"b\\c\nd\re", "\"a\\\"b\\\\c\\nd\\re\""},
      {"tab\there 'single'", "\"tab\there 'single'\""},
      {"h\xC3\xA9 \xE2\x80\xA8", "\"h\xC3\xA9 \xE2\x80\xA8\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pyQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agentrun
