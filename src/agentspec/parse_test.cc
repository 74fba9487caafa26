/*
 * Feeds YAML texts to Parse and checks the resulting Spec or the exact error message. The first
 * tests cover what is accepted: trimming and letter case, nulls, several documents, anchors and
 * number forms. The later ones cover refusals, including aliases, unknown and repeated keys, wrong
 * types, broken encoding and excessive size or depth. Values are not validated at this stage, so
 * many inputs are no complete agent spec. The last test checks the JSON form of two of the
 * records.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "agentspec/agentspec.h"
#include "base/json.h"

namespace agentspec {
namespace {

// Gives every top-level key, with stray blanks and mixed case in many values, so that one document
// shows which fields are cleaned up and which are kept as written.
constexpr const char* kFull = R"YAML(
name: "  pdf-summarizer  "
description: "  Summarises PDFs.  "
version: 1.10
entry: " main.py "
runtime: 3.10
adapter: " LangChain "
adapter_target: " chain:agent_chain "
memory: true
inputs:
  - name: question
    type: ""
    description: " What to ask. "
    where_to_get: https://example.com/keys
    required: yes
  - name: OPENAI_KEY
    type: api_secret
mcp:
  - name: files
    description: File access
pricing:
  model: " FREE "
  price_cents: 0
category: "  productivity "
io:
  input: " IMAGE "
  input_format: PNG
  output: Text
  output_format: ""
llm:
  required: true
  local_capable: false
)YAML";

TEST(Parse, ReadsEveryFieldAndNormalises) {
  auto s = Parse(kFull);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "pdf-summarizer");
  EXPECT_EQ(s->Description, "  Summarises PDFs.  ");  // as written
  EXPECT_EQ(s->Version, "1.10");                      // scalar text, not a number
  EXPECT_EQ(s->Entry, "main.py");
  // Read as a number, 3.10 would lose its zero and name another version.
  EXPECT_EQ(s->Runtime, "3.10");
  EXPECT_EQ(s->Adapter, "langchain");
  EXPECT_EQ(s->AdapterTarget, "chain:agent_chain");
  EXPECT_TRUE(s->Memory);
  ASSERT_EQ(s->Inputs.size(), 2u);
  // Texts inside an input are not normalised: the description keeps its blanks. The plain word
  // "yes" is read as true.
  EXPECT_EQ(s->Inputs[0], (InputSpec{"question", "", " What to ask. ", "https://example.com/keys", true}));
  // Keys left out of the second input keep their defaults: empty texts and false.
  EXPECT_EQ(s->Inputs[1], (InputSpec{"OPENAI_KEY", "api_secret", "", "", false}));
  ASSERT_EQ(s->MCP.size(), 1u);
  EXPECT_EQ(s->MCP[0], (MCPSpec{"files", "File access"}));
  EXPECT_EQ(s->Pricing, (PricingSpec{"free", 0}));
  EXPECT_EQ(s->Category, "productivity");
  // The initialiser follows the struct's order, with both kinds before both formats, not the order
  // of the keys in the document. An empty format stays empty; of these fields only the pricing
  // model has a fallback.
  EXPECT_EQ(s->IO, (IOSpec{"image", "text", "png", ""}));
  EXPECT_EQ(s->LLM, (LLMSpec{true, false}));
}

TEST(Parse, EmptyPricingModelBecomesFree) {
  // Three ways to end with no model: no pricing at all, a model of blanks that trimming empties,
  // and a null where the mapping belongs.
  for (const char* doc : {"name: a\n", "name: a\npricing:\n  model: \"  \"\n", "name: a\npricing: ~\n"}) {
    auto s = Parse(doc);
    ASSERT_TRUE(s) << doc << ": " << s.error().message();
    EXPECT_EQ(s->Pricing.Model, "free") << doc;
  }
}

TEST(Parse, NullAndQuotedNullDiffer) {
  // Quotes of either sort keep the word as text, while null, ~ and a missing value all leave the
  // field at its default.
  auto s = Parse("name: \"null\"\ndescription: null\nversion: ~\ncategory: 'NULL'\nruntime:\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "null");
  EXPECT_EQ(s->Description, "");
  EXPECT_EQ(s->Version, "");
  EXPECT_EQ(s->Category, "NULL");
  EXPECT_EQ(s->Runtime, "");

  // A tag overrides the look of the value: `!!str null` is the four-letter text, although the same
  // word untagged would be null.
  auto tagged = Parse("name: !!str null\nmemory: !!bool true\n");
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ(tagged->Name, "null");
  EXPECT_TRUE(tagged->Memory);
}

// A null collection is the same as a missing one, but a null item inside a list is still an item:
// the lone dash under mcp yields one MCPSpec with default values.
TEST(Parse, NullCollectionsAndItemsLeaveDefaults) {
  auto s = Parse("name: a\ninputs: ~\nio:\nllm: null\nmcp:\n  -\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Inputs.empty());
  EXPECT_EQ(s->IO, IOSpec{});
  ASSERT_EQ(s->MCP.size(), 1u);
  EXPECT_EQ(s->MCP[0], MCPSpec{});
}

// The second document holds a syntax error and an unknown key, so the test would fail if reading
// went past the "---" line.
TEST(Parse, OnlyTheFirstDocumentIsRead) {
  auto s = Parse("name: first\n---\nname: second\nbogus: [\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "first");
}

// An anchor only names a value. With no alias pointing at it nothing is copied, so it does not
// lead to a refusal.
TEST(Parse, AnchorsAloneAreIgnored) {
  auto s = Parse("name: &n shared\ninputs:\n  - &in {name: a, required: true}\n");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "shared");
  ASSERT_EQ(s->Inputs.size(), 1u);
  EXPECT_TRUE(s->Inputs[0].Required);
}

// The largest resident size of this process so far, in bytes.
int64_t peakResidentBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory
  // is freed, so a difference of two readings shows only growth beyond the earlier peak.
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

// An alias stands for a copy of its anchored value, so a small file could
// stand for gigabytes: aliases are refused at the first one, before anything
// is copied.
TEST(Parse, RefusesAliases) {
  std::string bomb = fmt::format("name: a\ndescription: &big \"{}\"\ninputs:\n", std::string(100 * 1024, 'x'));
  for (int i = 0; i < 4000; i++) bomb += "  - {name: *big, description: *big}\n";
  // Were the document over the size limit, Parse would refuse it for that, and the alias rule
  // would not be tested. At 36 bytes for each item it comes to about 246 KB.
  ASSERT_LT(static_cast<int64_t>(bomb.size()), MaxSpecBytes);

  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // The reported line is that of the alias, not of the anchor. In the merge row the alias is
  // refused before "<<" could be called an unknown key, and *nowhere gets the same message, so a
  // missing anchor makes no difference.
  const Case cases[] = {
      {"alias of a text", "name: &n shared\ncategory: *n\n",
       "agent.yaml: line 2: aliases are not supported (*n): write the value out in full"},
      {"alias of a mapping", "inputs:\n  - &in {name: a, required: true}\n  - *in\n",
       "agent.yaml: line 3: aliases are not supported (*in): write the value out in full"},
      {"merge of a mapping", "io: &io {input: text}\nllm:\n  <<: *io\n",
       "agent.yaml: line 3: aliases are not supported (*io): write the value out in full"},
      {"alias without its anchor", "name: *nowhere\n",
       "agent.yaml: line 1: aliases are not supported (*nowhere): write the value out in full"},
      {"100 KB text used through 8,000 aliases", bomb,
       "agent.yaml: line 4: aliases are not supported (*big): write the value out in full"},
  };
  // Taken after the large document is built, so that its own text is not counted as memory used by
  // parsing.
  int64_t before = peakResidentBytes();
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // Expanded, the bomb would be 800 MB.
  EXPECT_LT(peakResidentBytes() - before, int64_t{64} << 20);
}

TEST(Parse, IntegerForms) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Covers both signs, two of the radix prefixes and the upper bound: 0x10 is 16 and 0o17 is 1 * 8
  // + 7 = 15. The value one above INT64_MAX is among the refusals further down.
  for (const Case& c : {Case{"0", 0}, Case{"250", 250}, Case{"-3", -3}, Case{"+7", 7}, Case{"0x10", 16},
                        Case{"0o17", 15}, Case{"9223372036854775807", INT64_MAX}}) {
    auto s = Parse(std::string("pricing:\n  price_cents: ") + c.value + "\n");
    ASSERT_TRUE(s) << c.value << ": " << s.error().message();
    EXPECT_EQ(s->Pricing.PriceCents, c.want) << c.value;
  }
}

// Every refusal is "agent.yaml: " around a message that says what and where.
TEST(Parse, RefusesWithClearMessages) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"unknown top-level key", "name: a\ncolour: red\n",
       "agent.yaml: line 2: unknown key \"colour\" (known keys: name, description, version, entry, runtime, "
       "adapter, adapter_target, memory, inputs, mcp, pricing, category, io, llm)"},
      {"unknown key inside an input", "name: a\ninputs:\n  - name: q\n    secret: true\n",
       "agent.yaml: line 4: unknown key \"secret\" in inputs[0] (known keys: name, type, description, "
       "where_to_get, required)"},
      {"unknown key in a second input", "inputs:\n  - name: q\n  - name: r\n    kind: x\n",
       "agent.yaml: line 4: unknown key \"kind\" in inputs[1] (known keys: name, type, description, "
       "where_to_get, required)"},
      {"unknown key in io", "io:\n  input: text\n  medium: x\n",
       "agent.yaml: line 3: unknown key \"medium\" in io (known keys: input, output, input_format, "
       "output_format)"},
      {"unknown key in pricing", "pricing:\n  price: 3\n",
       "agent.yaml: line 2: unknown key \"price\" in pricing (known keys: model, price_cents)"},
      {"unknown key in llm", "llm: {needed: true}\n",
       "agent.yaml: line 1: unknown key \"needed\" in llm (known keys: required, local_capable)"},
      {"unknown key in mcp", "mcp:\n  - name: a\n    url: x\n",
       "agent.yaml: line 3: unknown key \"url\" in mcp[0] (known keys: name, description)"},
      {"a merge key is not a field", "base: &b {name: a}\n",
       "agent.yaml: line 1: unknown key \"base\" (known keys: name, description, version, entry, runtime, "
       "adapter, adapter_target, memory, inputs, mcp, pricing, category, io, llm)"},
      {"duplicate top-level key", "name: a\ndescription: d\nname: b\n",
       "agent.yaml: line 3: key \"name\" is given twice (first at line 1)"},
      {"duplicate nested key", "inputs:\n  - name: a\n    required: true\n    name: b\n",
       "agent.yaml: line 4: key \"name\" is given twice in inputs[0] (first at line 2)"},
      {"duplicate key whose value is null", "name:\nname: a\n",
       "agent.yaml: line 2: key \"name\" is given twice (first at line 1)"},
      {"empty file", "", "agent.yaml: the file holds no YAML document"},
      {"comments only", "# nothing here\n\n", "agent.yaml: the file holds no YAML document"},
      {"mapping where a text belongs", "name:\n  first: a\n", "agent.yaml: line 2: name must be a text, not a mapping"},
      {"list where a text belongs", "description: [a, b]\n",
       "agent.yaml: line 1: description must be a text, not a list"},
      {"text where a list belongs", "inputs: subject\n", "agent.yaml: line 1: inputs must be a list, not \"subject\""},
      {"list item of the wrong kind", "inputs:\n  - subject\n",
       "agent.yaml: line 2: inputs[0] must be a mapping, not \"subject\""},
      {"text where a mapping belongs", "io: image\n", "agent.yaml: line 1: io must be a mapping, not \"image\""},
      {"quoted boolean", "memory: \"true\"\n",
       "agent.yaml: line 1: memory must be true or false, not the quoted text \"true\""},
      {"nested boolean", "llm:\n  required: maybe\n",
       "agent.yaml: line 2: llm.required must be true or false, not \"maybe\""},
      {"input boolean", "inputs:\n  - required: 1\n",
       "agent.yaml: line 2: inputs[0].required must be true or false, not \"1\""},
      {"fractional price", "pricing:\n  price_cents: 1.5\n",
       "agent.yaml: line 2: pricing.price_cents must be a whole number, not \"1.5\""},
      {"quoted price", "pricing:\n  price_cents: '5'\n",
       "agent.yaml: line 2: pricing.price_cents must be a whole number, not the quoted text \"5\""},
      {"price out of range", "pricing:\n  price_cents: 9223372036854775808\n",
       "agent.yaml: line 2: pricing.price_cents must be a whole number, not \"9223372036854775808\""},
      {"document that is a list", "- name: a\n",
       "agent.yaml: line 1: the document must be a mapping of agent.yaml keys, not a list"},
      {"document that is a text", "just words\n",
       "agent.yaml: line 1: the document must be a mapping of agent.yaml keys, not \"just words\""},
      {"mapping as a key", "? {a: 1}\n: x\n",
       "agent.yaml: line 1: a mapping key must be a single value, not a mapping"},
      {"unknown tag", "name: !secret a\n", "agent.yaml: line 1: name has the unsupported tag \"!secret\""},
      {"syntax error", "name: a\n  b: c\n", "agent.yaml: line 2: mapping values are not allowed in this context"},
      {"unclosed flow", "inputs: [\n",
       "agent.yaml: line 2: did not find expected node content (while parsing a flow node at line 2)"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    // Stops the whole test if a document is accepted, because the next line needs an error to
    // read.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

TEST(Parse, RefusesInvalidUTF8) {
  // The byte 0xff cannot begin a character in UTF-8. The backslash of the line break also ends the
  // hexadecimal escape, which would otherwise take in any hexadecimal digits that follow.
  auto s = Parse("name: a\ndescription: \xff\n");
  ASSERT_FALSE(s);
  // Only the start of the message is compared; the full text is shown if it differs.
  EXPECT_TRUE(s.error().message().starts_with("agent.yaml: invalid leading UTF-8 octet")) << s.error().message();
}

TEST(Parse, RefusesDeepNestingAndOversizeInput) {
  // The brackets are balanced, so depth is the only thing wrong with this text. With 100000 levels
  // against a limit of 64, the refusal has to come early rather than after descending through them
  // all.
  auto deep = Parse("name: " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "agent.yaml: line 1: nesting deeper than 64 levels");

  // The text around the filler adds 16 bytes, so the document is just over the limit. The message
  // must state the real size, which is why the expected text is built from big.size().
  std::string big = "description: \"" + std::string(MaxSpecBytes, 'x') + "\"\n";
  auto large = Parse(big);
  ASSERT_FALSE(large);
  // The wrapped error must still match ErrTooLarge, so that callers can tell this refusal from a
  // syntax error.
  EXPECT_TRUE(large.error().Is(base::ErrTooLarge));
  EXPECT_EQ(large.error().message(), "agent.yaml: the file is " + std::to_string(big.size()) +
                                         " bytes, over the limit of " + std::to_string(MaxSpecBytes));
}

TEST(Parse, JsonFormsOfMcpAndPricing) {
  EXPECT_EQ(base::Marshal(MCPSpec{"files", "File <access>"}.ToJson()),
            R"({"Name":"files","Description":"File \u003caccess\u003e"})");
  EXPECT_EQ(base::Marshal(PricingSpec{"free", 0}.ToJson()), R"({"model":"free","price_cents":0})");
}

}  // namespace
}  // namespace agentspec
