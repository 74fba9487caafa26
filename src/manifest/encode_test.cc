/*
 * Pins the exact bytes that Encode writes for a Manifest or a single Schema: field order, property
 * order, omitted fields and escapes. The manifests are built by hand and never validated, so they
 * may hold values that Decode would refuse.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace manifest {
namespace {

TEST(ManifestEncode, EmptyManifestKeepsMediaAndLLM) {
  EXPECT_EQ(Manifest{}.Encode(), R"({"inputs":{"media":{},"llm":{}},"outputs":{"media":{},"llm":{}}})");
}

TEST(ManifestEncode, GoldenBytes) {
  struct Case {
    const char* label;
    Manifest m;
    std::string want;
  };
  Manifest full;
  full.Inputs.Type = "object";
  full.Inputs.Properties["b"] = {"string", "Second <b>&", "", ""};
  full.Inputs.Properties["a"] = {"string", "", "api_secret", "https://example.test/keys?x=1&y=2"};
  // Leaving out empty fields does not drop map entries, so this property is still written, as {}.
  full.Inputs.Properties["_x"] = {};
  // The names are inserted as b, a, _x, Z but written as Z, _x, a, b, since in byte order upper
  // case comes before the underscore and the underscore before lower case.
  full.Inputs.Properties["Z"] = {"", "only a description", "", ""};
  // Unlike property names, this list keeps its declared order, b before a.
  full.Inputs.Required = {"b", "a"};
  full.Inputs.Media = {"audio", "wav"};
  full.Inputs.LLM = {true, true};
  full.Inputs.Memory = true;
  full.Outputs.Media = {"image", "png"};

  Manifest localOnly;
  localOnly.Inputs.LLM.LocalCapable = true;
  localOnly.Outputs.Media.Format = "jpeg";  // written even though validation would refuse it

  Manifest unicode;
  unicode.Inputs.Properties["q"].Description = "caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 \x01 \"q\" \\";

  const std::vector<Case> cases = {
      {"full", full,
       R"({"inputs":{"type":"object","properties":{"Z":{"description":"only a description"},"_x":{},)"
       R"("a":{"type":"string","x-qel-resource":"api_secret","x-qel-where-to-get-url":"https://example.test/keys?x=1\u0026y=2"},)"
       R"("b":{"type":"string","description":"Second \u003cb\u003e\u0026"}},"required":["b","a"],)"
       R"("media":{"modality":"audio","format":"wav"},"llm":{"required":true,"local_capable":true},"x-qel-memory":true},)"
       R"("outputs":{"media":{"modality":"image","format":"png"},"llm":{}}})"},
      {"local only", localOnly,
       R"({"inputs":{"media":{},"llm":{"local_capable":true}},"outputs":{"media":{"format":"jpeg"},"llm":{}}})"},
      {"escapes as Go writes them", unicode,
       "{\"inputs\":{\"properties\":{\"q\":{\"description\":\"caf\xC3\xA9 \\u2028 \\u2029 \\u0001 \\\"q\\\" \\\\"
       "\"}},\"media\":{},\"llm\":{}},\"outputs\":{\"media\":{},\"llm\":{}}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Encode(), c.want) << c.label;
}

TEST(ManifestEncode, SchemaAlone) {
  Schema s;
  s.Properties["q"].Type = "string";
  // A schema encoded alone has no "inputs" or "outputs" key around it.
  EXPECT_EQ(s.Encode(), R"({"properties":{"q":{"type":"string"}},"media":{},"llm":{}})");
  EXPECT_EQ(Schema{}.Encode(), R"({"media":{},"llm":{}})");
  // An empty required list is left out, one holding an empty name is not.
  s.Required = {""};
  EXPECT_EQ(s.Encode(), R"({"properties":{"q":{"type":"string"}},"required":[""],"media":{},"llm":{}})");
}

}  // namespace
}  // namespace manifest
