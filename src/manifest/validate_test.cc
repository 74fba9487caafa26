/*
 * Runs Manifest::Validate over two tables of small edits and compares the exact error text. A row
 * starts from a fresh Manifest, lets its edit change a few fields, and states the message it
 * wants, with an empty string for a valid manifest. The first table takes the rules one at a time,
 * including the values on both sides of a limit. The second breaks several rules at once, so its
 * messages pin which check reports first. Both tables go through the same helper, and rows share
 * no state, so they can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <functional>

#include "manifest/manifest.h"

namespace manifest {
namespace {

// One table row. The edit receives a default-constructed Manifest, which is itself valid, so a
// failure can come only from the fields the edit touches. The label is printed only when the
// comparison fails.
struct Case {
  const char* label;
  std::function<void(Manifest&)> edit;
  std::string want;  // empty: valid
};

// Folds success and failure into one string, so a single EXPECT_EQ checks both the outcome and the
// wording.
std::string validateMessage(const Manifest& m) {
  auto st = m.Validate();
  return st ? "" : st.error().message();
}

TEST(ManifestValidate, MessagesAndRules) {
  // The longest legal property name: the pattern takes one leading character plus up to 63 more,
  // 64 in total. The row that appends "b" reaches 65 and must fail.
  const std::string name64(64, 'a');
  const std::vector<Case> cases = {
      {"empty manifest", [](Manifest&) {}, ""},
      // Media.
      {"image png",
       [](Manifest& m) {
         m.Inputs.Media = {"image", "png"};
       },
       ""},
      {"format with blanks around it",
       [](Manifest& m) {
         // Modality and format are both trimmed before they are checked, tabs included, so these
         // count as "audio" and "wav".
         m.Outputs.Media = {" audio ", "  wav\t"};
       },
       ""},
      {"modality with blanks only",
       [](Manifest& m) {
         // A modality of blanks counts as not set. With no format beside it there is nothing to
         // complain about, unlike the later row that pairs a blank modality with "png".
         m.Inputs.Media = {"   ", ""};
       },
       ""},
      {"text without format",
       [](Manifest& m) {
         m.Inputs.Media = {"text", ""};
       },
       ""},
      {"format of 16 bytes",
       [](Manifest& m) {
         // Eight letters and eight digits make 16 bytes, the longest format accepted; digits are
         // allowed as well as letters.
         m.Inputs.Media = {"image", "abcdefgh12345678"};
       },
       ""},
      {"unknown modality",
       [](Manifest& m) {
         m.Inputs.Media = {"video", ""};
       },
       "inputs.modality \"video\" must be one of text, audio, image"},
      {"modality in capitals",
       [](Manifest& m) {
         // The modality is compared with its case, so "Image" is not "image", although blanks
         // around it would be forgiven.
         m.Outputs.Media = {"Image", "png"};
       },
       "outputs.modality \"Image\" must be one of text, audio, image"},
      {"modality quoted trimmed",
       [](Manifest& m) {
         // The message shows the value after trimming and with its inner quote escaped: the outer
         // blanks are gone from the expected text.
         m.Inputs.Media = {" vid\"eo ", ""};
       },
       "inputs.modality \"vid\\\"eo\" must be one of text, audio, image"},
      {"text with format",
       [](Manifest& m) {
         // "plain" is well formed as a token, so the refusal comes from the modality: text takes
         // no format at all.
         m.Inputs.Media = {"text", "plain"};
       },
       "inputs.format is not allowed for text"},
      {"upper-case format",
       [](Manifest& m) {
         m.Inputs.Media = {"image", "PNG"};
       },
       "inputs.format \"PNG\" must be a short token like png, jpeg, or wav"},
      {"inner blank in format",
       [](Manifest& m) {
         // Trimming removes only the outer blanks; one inside the token remains and makes it
         // invalid.
         m.Inputs.Media = {"image", "pn g"};
       },
       "inputs.format \"pn g\" must be a short token like png, jpeg, or wav"},
      {"format of 17 bytes",
       [](Manifest& m) {
         // Eight letters and nine digits make 17 bytes, one over the limit.
         m.Outputs.Media = {"audio", "abcdefgh123456789"};
       },
       "outputs.format \"abcdefgh123456789\" must be a short token like png, jpeg, or wav"},
      {"format with dot",
       [](Manifest& m) {
         m.Outputs.Media = {"audio", ".wav"};
       },
       "outputs.format \".wav\" must be a short token like png, jpeg, or wav"},
      {"format without modality",
       [](Manifest& m) {
         m.Inputs.Media = {"", "png"};
       },
       "inputs.format set without a modality"},
      {"format with blank modality",
       [](Manifest& m) {
         // A modality of blanks gives the same message as an empty one, because the test for "set"
         // is made on the trimmed value.
         m.Outputs.Media = {"  ", "png"};
       },
       "outputs.format set without a modality"},
      // Input-side declarations on the output side.
      {"llm on inputs",
       [](Manifest& m) {
         // Both LLM flags and Memory are legal together on the input side. The rows that follow
         // set them one by one on outputs, where a single flag is enough to fail.
         m.Inputs.LLM = {true, true};
         m.Inputs.Memory = true;
       },
       ""},
      {"llm required on outputs", [](Manifest& m) { m.Outputs.LLM.Required = true; },
       "outputs: llm is an input-side declaration and is not valid on outputs"},
      {"llm local on outputs", [](Manifest& m) { m.Outputs.LLM.LocalCapable = true; },
       "outputs: llm is an input-side declaration and is not valid on outputs"},
      {"memory on outputs", [](Manifest& m) { m.Outputs.Memory = true; },
       "outputs: x-qel-memory is an input-side declaration and is not valid on outputs"},
      // Property names.
      {"name of 64 bytes", [&](Manifest& m) { m.Inputs.Properties[name64] = {}; }, ""},
      {"name of 65 bytes", [&](Manifest& m) { m.Inputs.Properties[name64 + "b"] = {}; },
       "inputs." + name64 + "b: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"leading underscore", [](Manifest& m) { m.Inputs.Properties["_x9"] = {}; }, ""},
      {"dash in name", [](Manifest& m) { m.Inputs.Properties["api-key"] = {}; },
       "inputs.api-key: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"leading digit", [](Manifest& m) { m.Outputs.Properties["1st"] = {}; },
       "outputs.1st: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"name with blanks around it", [](Manifest& m) { m.Inputs.Properties[" q "] = {}; },
       "inputs. q : name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"non-ASCII letter", [](Manifest& m) { m.Inputs.Properties["caf\xC3\xA9"] = {}; },
       "inputs.caf\xC3\xA9: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"empty name", [](Manifest& m) { m.Inputs.Properties[""] = {}; }, "inputs: property name must be non-empty"},
      {"blank name", [](Manifest& m) { m.Outputs.Properties[" \t"] = {}; }, "outputs: property name must be non-empty"},
      // Property type.
      {"type string", [](Manifest& m) { m.Inputs.Properties["q"].Type = "string"; }, ""},
      {"type String", [](Manifest& m) { m.Inputs.Properties["q"].Type = "String"; },
       "inputs.q: only type=string is supported in Phase 1"},
      {"type with blank", [](Manifest& m) { m.Inputs.Properties["q"].Type = "string "; },
       "inputs.q: only type=string is supported in Phase 1"},
      {"type integer", [](Manifest& m) { m.Outputs.Properties["n"].Type = "integer"; },
       "outputs.n: only type=string is supported in Phase 1"},
      // Resources.
      {"every resource kind",
       [](Manifest& m) {
         // Takes the kinds from ResourceKinds() rather than a fixed list, so a kind added there is
         // covered as well. The "r_" prefix gives each kind its own property with a legal name,
         // for example "r_file_url".
         for (const auto& k : ResourceKinds()) m.Inputs.Properties["r_" + k].Resource = k;
       },
       ""},
      {"resource in capitals", [](Manifest& m) { m.Inputs.Properties["k"].Resource = "API_SECRET"; },
       "inputs.k: unknown x-qel-resource \"API_SECRET\" (known: db_connection, api_secret, file_url, "
       "knowledge_handle, llm_credential)"},
      {"resource with blank", [](Manifest& m) { m.Inputs.Properties["k"].Resource = "api_secret "; },
       "inputs.k: unknown x-qel-resource \"api_secret \" (known: db_connection, api_secret, file_url, "
       "knowledge_handle, llm_credential)"},
      {"resource on outputs", [](Manifest& m) { m.Outputs.Properties["k"].Resource = "file_url"; },
       "outputs.k: x-qel-resource is only valid on inputs"},
      // Where-to-get links.
      {"https link", [](Manifest& m) { m.Inputs.Properties["k"].WhereToGet = "https://example.test/keys"; }, ""},
      {"blank link ignored", [](Manifest& m) { m.Inputs.Properties["k"].WhereToGet = "  "; }, ""},
      {"http link", [](Manifest& m) { m.Inputs.Properties["k"].WhereToGet = "http://example.test"; },
       "inputs.k: x-qel-where-to-get-url must start with https://"},
      {"HTTPS in capitals", [](Manifest& m) { m.Inputs.Properties["k"].WhereToGet = "HTTPS://example.test"; },
       "inputs.k: x-qel-where-to-get-url must start with https://"},
      {"javascript link", [](Manifest& m) { m.Outputs.Properties["k"].WhereToGet = "javascript:alert(1)"; },
       "outputs.k: x-qel-where-to-get-url must start with https://"},
      // Required names.
      {"required names known",
       [](Manifest& m) {
         m.Inputs.Properties["a"] = {};
         // Naming a property twice is accepted; the rule only asks that each name exists.
         m.Inputs.Required = {"a", "a"};
       },
       ""},
      {"required unknown", [](Manifest& m) { m.Inputs.Required = {"ghost"}; },
       "inputs.required references unknown property \"ghost\""},
      {"required first unknown in order",
       [](Manifest& m) {
         m.Outputs.Properties["a"] = {};
         // "z" and "b" are both unknown. "z" is reported because the list is walked in its own
         // order, not alphabetically.
         m.Outputs.Required = {"a", "z", "b"};
       },
       "outputs.required references unknown property \"z\""},
      {"required differs by blank",
       [](Manifest& m) {
         m.Inputs.Properties["a"] = {};
         // Required names are matched exactly, without the trimming that media values get, so "a "
         // does not find "a". The message keeps the blank.
         m.Inputs.Required = {"a "};
       },
       "inputs.required references unknown property \"a \""},
  };
  for (const auto& c : cases) {
    // A new Manifest for each row keeps one edit from leaking into the next.
    Manifest m;
    c.edit(m);
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    EXPECT_EQ(validateMessage(m), c.want) << c.label;
  }
}

// Each edit breaks at least two rules, and the wanted message tells which check ran first.
// Swapping two checks inside Validate would leave the single-rule table passing and fail here.
TEST(ManifestValidate, OrderOfChecks) {
  // Within a side: media, then output-only flags, then properties, then
  // required names. Inputs come before outputs. The first failure wins.
  const std::vector<Case> cases = {
      {"inputs before outputs",
       [](Manifest& m) {
         // The outputs are spoiled first on purpose of the row: the order of assignment has no
         // influence, only the order in which Validate looks.
         m.Outputs.Media = {"video", ""};
         m.Inputs.Properties["bad-name"] = {};
       },
       "inputs.bad-name: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"media before llm",
       [](Manifest& m) {
         m.Outputs.Media = {"", "png"};
         m.Outputs.LLM.Required = true;
       },
       "outputs.format set without a modality"},
      {"llm before memory",
       [](Manifest& m) {
         m.Outputs.Memory = true;
         m.Outputs.LLM.LocalCapable = true;
       },
       "outputs: llm is an input-side declaration and is not valid on outputs"},
      {"memory before properties",
       [](Manifest& m) {
         // A resource on an output property is an error of its own, but the flags of the side are
         // checked before its properties.
         m.Outputs.Memory = true;
         m.Outputs.Properties["x"].Resource = "api_secret";
       },
       "outputs: x-qel-memory is an input-side declaration and is not valid on outputs"},
      {"name before type",
       [](Manifest& m) {
         // The values fill Type, a field left empty, Resource and WhereToGet. Name, type, resource
         // and link are all wrong here, and the name is reported.
         m.Inputs.Properties["9"] = {"number", "", "bogus", "ftp://x"};
       },
       "inputs.9: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      {"type before resource",
       [](Manifest& m) {
         // The same values under a legal name, so the type is the next check to speak.
         m.Inputs.Properties["p"] = {"number", "", "bogus", "ftp://x"};
       },
       "inputs.p: only type=string is supported in Phase 1"},
      {"resource before link",
       [](Manifest& m) {
         // With the type corrected too, the resource is reported ahead of the link. These three
         // rows peel off one error at a time.
         m.Inputs.Properties["p"] = {"string", "", "bogus", "ftp://x"};
       },
       "inputs.p: unknown x-qel-resource \"bogus\" (known: db_connection, api_secret, file_url, knowledge_handle, "
       "llm_credential)"},
      {"properties before required",
       [](Manifest& m) {
         m.Inputs.Required = {"ghost"};
         // The bad link belongs to a property, so it is found before the unknown required name is
         // looked up.
         m.Inputs.Properties["p"].WhereToGet = "http://x";
       },
       "inputs.p: x-qel-where-to-get-url must start with https://"},
  };
  for (const auto& c : cases) {
    Manifest m;
    c.edit(m);
    EXPECT_EQ(validateMessage(m), c.want) << c.label;
  }
}

}  // namespace
}  // namespace manifest
