/*
 * Feeds JSON text to Decode and compares the Manifest it returns, or the error message, with what
 * is expected. The tests follow the stages inside Decode: the shortcut for empty forms, the parse,
 * the typed read of the fields, then Validate. The "manifest decode: " prefix tells the stages
 * apart, because parse and read errors carry it and validation errors do not. A valid read is
 * compared as a whole Manifest or field by field, and the last test sends the output of Encode
 * back through Decode. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "manifest/manifest.h"

namespace manifest {
namespace {

TEST(ManifestDecode, EmptyFormsGiveTheEmptyManifest) {
  // The last entry puts U+2003 before null and U+00A0 after it, so the trim has to know Unicode
  // white space. A trim that knew only ASCII would leave text that is not equal to "null", and the
  // parser would then meet bytes that are not JSON.
  for (std::string_view in : {"", "   ", "\n\t ", "{}", "  {}  ", " null\n", "\xE2\x80\x83null\xC2\xA0"}) {
    auto m = Decode(in);
    ASSERT_TRUE(m.has_value()) << base::Quote(in) << ": " << m.error().message();
    EXPECT_EQ(*m, Manifest{}) << base::Quote(in);
  }
}

TEST(ManifestDecode, FullManifest) {
  // Every field the records know is set at least once here. Keys they do not know sit at three
  // levels ("extra" in a property, "additionalProperties" in a side, "unknown" at the root) and
  // must not disturb their neighbours.
  auto m = Decode(R"({
    "inputs": {
      "type": "object",
      "properties": {
        "query": {"type": "string", "description": "What to ask"},
        "OPENAI_API_KEY": {"type": "string", "x-qel-resource": "api_secret",
                           "x-qel-where-to-get-url": "https://example.test/keys", "extra": [1, 2]},
        "empty": null
      },
      "required": ["query", "OPENAI_API_KEY"],
      "media": {"modality": "audio", "format": "wav"},
      "llm": {"required": true, "local_capable": true},
      "x-qel-memory": true,
      "additionalProperties": false
    },
    "outputs": {"media": {"modality": "image", "format": "png"}, "llm": {}},
    "unknown": {"deep": [[[{}]]]}
  })");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Inputs.Type, "object");
  // The count is 3 because a null property value still makes an entry under its name. The check is
  // fatal since at() throws for a name that is not there.
  ASSERT_EQ(m->Inputs.Properties.size(), 3u);
  // The braces fill Type, Description, Resource and WhereToGet in that order. The parentheses
  // around them keep the preprocessor from splitting the macro's arguments at the commas.
  EXPECT_EQ(m->Inputs.Properties.at("query"), (Property{"string", "What to ask", "", ""}));
  EXPECT_EQ(m->Inputs.Properties.at("OPENAI_API_KEY"),
            (Property{"string", "", "api_secret", "https://example.test/keys"}));
  EXPECT_EQ(m->Inputs.Properties.at("empty"), Property{});
  EXPECT_EQ(m->Inputs.Required, (std::vector<std::string>{"query", "OPENAI_API_KEY"}));
  EXPECT_EQ(m->InputMedia(), (IO{"audio", "wav"}));
  EXPECT_EQ(m->OutputMedia(), (IO{"image", "png"}));
  EXPECT_TRUE(m->LLM().Required);
  EXPECT_TRUE(m->LLM().LocalCapable);
  EXPECT_TRUE(m->WantsMemory());
  EXPECT_FALSE(m->IsEmpty());
  // Outputs gave only media and llm, and these create no properties.
  EXPECT_TRUE(m->Outputs.Properties.empty());
}

TEST(ManifestDecode, NullLeavesDefaults) {
  // Null stands here in place of a string, a map, a list, a nested record, a boolean and a whole
  // side, so each kind of field reader meets it.
  auto m = Decode(R"({"inputs": {"type": null, "properties": null, "required": null, "media": null,
                                 "llm": {"required": null}, "x-qel-memory": null},
                      "outputs": null})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, Manifest{});
}

TEST(ManifestDecode, KeysMatchExactly) {
  // A key in other letters is an unknown key, ignored like any other.
  auto m = Decode(R"({"Inputs": {"media": {"modality": "video"}}, "inputs": {"Media": {"modality": "video"}}})");
  // "video" is not a known modality. If "Inputs" or "Media" were matched without regard to case,
  // Validate would refuse the manifest and this check would already fail.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, Manifest{});
}

TEST(ManifestDecode, IllTypedAndMalformedInput) {
  struct Case {
    std::string in;
    std::string want;  // the whole message
  };
  // The root has no path, so its errors use the record name Manifest, while deeper ones give the
  // dotted path. A property's name is a step in the path (inputs.properties.q), but a list index
  // is not: the 7 in ["q", 7] is reported at inputs.required, with "a string" as the wanted type.
  // Numbers are quoted with their value, other kinds by name alone.
  const std::vector<Case> cases = {
      {"[]", "manifest decode: json: cannot read array into Manifest (an object)"},
      {"[1, 2]", "manifest decode: json: cannot read array into Manifest (an object)"},
      {"\"inputs\"", "manifest decode: json: cannot read string into Manifest (an object)"},
      {"42", "manifest decode: json: cannot read number 42 into Manifest (an object)"},
      {"true", "manifest decode: json: cannot read boolean into Manifest (an object)"},
      {R"({"inputs": "x"})", "manifest decode: json: cannot read string into field inputs (an object)"},
      {R"({"outputs": []})", "manifest decode: json: cannot read array into field outputs (an object)"},
      {R"({"inputs": {"type": 1}})", "manifest decode: json: cannot read number 1 into field inputs.type (a string)"},
      {R"({"inputs": {"properties": []}})",
       "manifest decode: json: cannot read array into field inputs.properties (an object)"},
      {R"({"inputs": {"properties": {"q": "text"}}})",
       "manifest decode: json: cannot read string into field inputs.properties.q (an object)"},
      {R"({"inputs": {"properties": {"q": {"description": ["a"]}}}})",
       "manifest decode: json: cannot read array into field inputs.properties.q.description (a string)"},
      {R"({"inputs": {"properties": {"q": {"x-qel-resource": {}}}}})",
       "manifest decode: json: cannot read object into field inputs.properties.q.x-qel-resource (a string)"},
      {R"({"inputs": {"required": "q"}})",
       "manifest decode: json: cannot read string into field inputs.required (an array)"},
      {R"({"inputs": {"required": ["q", 7]}})",
       "manifest decode: json: cannot read number 7 into field inputs.required (a string)"},
      {R"({"outputs": {"media": "audio"}})",
       "manifest decode: json: cannot read string into field outputs.media (an object)"},
      {R"({"outputs": {"media": {"format": false}}})",
       "manifest decode: json: cannot read boolean into field outputs.media.format (a string)"},
      {R"({"inputs": {"llm": true}})", "manifest decode: json: cannot read boolean into field inputs.llm (an object)"},
      {R"({"inputs": {"llm": {"local_capable": "yes"}}})",
       "manifest decode: json: cannot read string into field inputs.llm.local_capable (a boolean)"},
      {R"({"inputs": {"x-qel-memory": 1}})",
       "manifest decode: json: cannot read number 1 into field inputs.x-qel-memory (a boolean)"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.in);
    // A case that decodes must stop the test here, because error() is meaningful only on a failed
    // result.
    ASSERT_FALSE(m.has_value()) << c.in;
    EXPECT_EQ(m.error().message(), c.want) << c.in;
  }

  // Text that is not JSON: the parser's own words follow the prefix.
  const std::vector<std::string> bad = {"{",
                                        "{\"inputs\": {}} trailing",
                                        "nul",
                                        "{\"inputs\": {\"type\": \"a\x01\"}}",
                                        "{'inputs': {}}",
                                        "{\"inputs\": {},}",
                                        std::string("\0{}", 3)};
  // The last input is built with an explicit length of 3. Made from the bare literal, the string
  // would end at the leading NUL and be empty, which Decode accepts as the empty manifest.
  for (const auto& in : bad) {
    auto m = Decode(in);
    ASSERT_FALSE(m.has_value()) << base::Quote(in);
    EXPECT_TRUE(base::HasPrefix(m.error().message(), "manifest decode: ")) << m.error().message();
    // Some text must follow the prefix, but its wording is left open so that the parser can change
    // its messages.
    EXPECT_GT(m.error().message().size(), std::string_view("manifest decode: ").size());
  }
}

TEST(ManifestDecode, ValidationErrorIsReturnedUnchanged) {
  // "q" is declared and passes, so the error has to come from the second name in the list.
  auto m = Decode(R"({"inputs": {"properties": {"q": {}}, "required": ["q", "ghost"]}})");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "inputs.required references unknown property \"ghost\"");

  // The outputs have no properties and no required names, so this also shows that the llm rule is
  // applied before validateSide returns early for such a side.
  m = Decode(R"({"outputs": {"llm": {"required": true}}})");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "outputs: llm is an input-side declaration and is not valid on outputs");
}

TEST(ManifestDecode, HostileInput) {
  // Invalid UTF-8 is read as U+FFFD; a name holding it then fails the name rule.
  auto m = Decode("{\"inputs\": {\"properties\": {\"a\xFF\": {}}}}");
  ASSERT_FALSE(m.has_value());
  // The single byte FF has become the three bytes EF BF BD. None of them is an ASCII letter, digit
  // or underscore, and the message prints the name as it was read.
  EXPECT_EQ(m.error().message(), "inputs.a\xEF\xBF\xBD: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}");

  // Invalid UTF-8 in a description survives as U+FFFD.
  m = Decode("{\"inputs\": {\"properties\": {\"a\": {\"description\": \"x\xC3(\"}}}}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // C3 opens a two-byte sequence, but "(" cannot continue it. Only C3 is replaced, and the "("
  // after it is kept.
  EXPECT_EQ(m->Inputs.Properties.at("a").Description, "x\xEF\xBF\xBD(");

  // Escaped NUL and control characters in values are kept as data.
  m = Decode(R"({"inputs": {"properties": {"a": {"description": "x\u0000y\n"}}}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The length 4 counts x, NUL, y and the line feed. Without it the expected string would end
  // after x.
  EXPECT_EQ(m->Inputs.Properties.at("a").Description, std::string("x\0y\n", 4));

  // A NUL escape in a name is refused by the name rule, not silently cut.
  m = Decode(R"({"inputs": {"properties": {"a\u0000b": {}}}})");
  ASSERT_FALSE(m.has_value());
  // The NUL is added as a char because a literal converted to std::string would be cut there. The
  // message must carry the whole name, including the b after the NUL.
  EXPECT_EQ(m.error().message(), std::string("inputs.a") + '\0' + "b: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}");

  // Nesting under an ignored key is read past; nesting far deeper than any
  // manifest needs may be refused, but only with a decode error.
  auto nested = [](size_t depth) {
    // The brackets balance, so the text is valid JSON at any depth and only the depth itself can
    // be a reason to refuse it.
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"inputs\": {}}";
  };
  m = Decode(nested(1000));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, Manifest{});
  m = Decode(nested(200000));
  // Both outcomes pass at this depth. What matters is that the call returns instead of exhausting
  // the stack, and that a refusal comes as an ordinary error.
  if (!m) {
    EXPECT_TRUE(base::HasPrefix(m.error().message(), "manifest decode: ")) << m.error().message();
  }

  // A duplicated key: the later value is the one read.
  m = Decode(R"({"inputs": {"media": {"modality": "video"}, "media": {"modality": "image"}}})");
  // The first value, "video", would fail validation, so success already shows that it was not the
  // one kept.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->InputMedia().Modality, "image");

  // Many properties are all read and each one checked.
  std::string many = "{\"inputs\": {\"properties\": {";
  // Only the first entry goes without a leading comma: i = 0 adds "p0", i = 1 adds ,"p1", and so
  // on.
  for (int i = 0; i < 5000; i++) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\": {\"type\": \"string\"}";
  many += ", \"zz\": {\"type\": \"int\"}}}}";
  m = Decode(many);
  ASSERT_FALSE(m.has_value());
  // Validation walks the map in ascending byte order, and "zz" sorts after all the "p" names. The
  // error can name it only once the 5000 entries before it have passed.
  EXPECT_EQ(m.error().message(), "inputs.zz: only type=string is supported in Phase 1");
}

TEST(ManifestDecode, RoundTripsEncode) {
  Manifest in;
  in.Inputs.Type = "object";
  // The angle brackets, ampersand, quotes and U+2028 are characters that Encode writes as escapes,
  // so Decode has to turn each one back.
  in.Inputs.Properties["q"] = {"string", "Ask <anything> & \"more\"\xE2\x80\xA8", "", ""};
  in.Inputs.Properties["key"] = {"string", "", "llm_credential", "https://example.test"};
  in.Inputs.Required = {"q"};
  in.Inputs.LLM.LocalCapable = true;
  in.Inputs.Memory = true;
  in.Outputs.Media = {"audio", "mp3"};
  // Decode also validates, so the manifest built above has to obey the rules: its required name is
  // declared, and the audio format comes with a modality.
  auto out = Decode(in.Encode());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, in);
}

}  // namespace
}  // namespace manifest
