/*
 * Pins down which Specs are accepted, the exact message for each refusal and the manifest derived
 * from a Spec. The main table starts each case from the same parsed Spec, applies one change and
 * compares the result of Validate. A second table goes through Parse first, to cover spellings
 * that are normalised before validation. The remaining tests look at the identity of a wrapped
 * error, at ToManifest field by field and at UsesAdapter. Messages are compared in full, so a
 * reworded error has to be changed here as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agentrun/runtime.h"
#include "agentspec/agentspec.h"

namespace agentspec {
namespace {

// Built through Parse and not by hand, so that the defaults are filled in: the pricing model is
// already "free", though the document has no pricing block. The one input lets the cases change
// s.Inputs[0].
Spec validSpec() {
  auto s = Parse("name: pdf-summarizer\ninputs:\n  - name: subject\n");
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

// The tails of two messages, appended after the quoted value, as in: agent.yaml: name "Pdf"
// followed by kNameMsg.
const std::string kNameMsg = " must be a lowercase slug [a-z][a-z0-9-]{1,63} (e.g. pdf-summarizer)";
const std::string kFreeMsg = ": every agent on orvel-store is free — remove the pricing block or set model: free";

TEST(Validate, Table) {
  // One change to the valid Spec and the message it should lead to.
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"the valid base", [](Spec&) {}, ""},
      // 1. name
      {"one-letter name", [](Spec& s) { s.Name = "a"; }, ""},
      {"64-character name", [](Spec& s) { s.Name = "a" + std::string(63, 'b'); }, ""},
      {"65-character name", [](Spec& s) { s.Name = "a" + std::string(64, 'b'); },
       "agent.yaml: name \"a" + std::string(64, 'b') + "\"" + kNameMsg},
      {"empty name", [](Spec& s) { s.Name = ""; }, "agent.yaml: name \"\"" + kNameMsg},
      {"capitals", [](Spec& s) { s.Name = "Pdf"; }, "agent.yaml: name \"Pdf\"" + kNameMsg},
      {"underscore", [](Spec& s) { s.Name = "pdf_x"; }, "agent.yaml: name \"pdf_x\"" + kNameMsg},
      {"leading digit", [](Spec& s) { s.Name = "1pdf"; }, "agent.yaml: name \"1pdf\"" + kNameMsg},
      {"leading dash", [](Spec& s) { s.Name = "-pdf"; }, "agent.yaml: name \"-pdf\"" + kNameMsg},
      {"trailing newline", [](Spec& s) { s.Name = "pdf\n"; }, "agent.yaml: name \"pdf\\n\"" + kNameMsg},
      // 2. entry
      {"entry file", [](Spec& s) { s.Entry = "my_agent-2.v1.py"; }, ""},
      {"entry in a folder", [](Spec& s) { s.Entry = "src/main.py"; },
       "agent.yaml: entry \"src/main.py\" must be a .py filename"},
      {"entry upper-case suffix", [](Spec& s) { s.Entry = "main.PY"; },
       "agent.yaml: entry \"main.PY\" must be a .py filename"},
      {"entry without suffix", [](Spec& s) { s.Entry = "main"; }, "agent.yaml: entry \"main\" must be a .py filename"},
      // 3. adapter
      {"adapter python", [](Spec& s) { s.Adapter = "python"; }, ""},
      {"adapter python with any target",
       [](Spec& s) {
         // python does not require an adapter, so validateAdapter returns before it looks at the
         // target.
         s.Adapter = "python";
         s.AdapterTarget = "whatever";
       },
       ""},
      {"adapter LangChain before normalisation",
       [](Spec& s) {
         // Set on the Spec directly, past Parse, so the capitals have to be accepted by
         // NormalizeRuntime inside validateAdapter.
         s.Adapter = "LangChain";
         s.AdapterTarget = "chain:agent_chain";
       },
       ""},
      {"unsupported adapter", [](Spec& s) { s.Adapter = "crewai"; },
       "agent.yaml: unknown agent runtime \"crewai\" (supported: python, langchain)"},
      {"langchain without target", [](Spec& s) { s.Adapter = "langchain"; },
       "agent.yaml: adapter_target is required for an adapter runtime (e.g. \"chain:support_chain\")"},
      {"langchain with a bad target",
       [](Spec& s) {
         // A dotted path has no colon to part the module from the object.
         s.Adapter = "langchain";
         s.AdapterTarget = "chain.agent";
       },
       "agent.yaml: adapter_target \"chain.agent\" must be \"module:object\" — the colon separates the module from "
       "the runnable inside it"},
      {"target without adapter", [](Spec& s) { s.AdapterTarget = "chain:agent_chain"; },
       "agent.yaml: adapter_target is set but adapter is not — add `adapter: langchain`"},
      // 4. pricing
      {"a price", [](Spec& s) { s.Pricing.PriceCents = 1; }, "agent.yaml: pricing \"free\"" + kFreeMsg},
      {"another model", [](Spec& s) { s.Pricing.Model = "subscription"; },
       "agent.yaml: pricing \"subscription\"" + kFreeMsg},
      // 5. manifest
      {"unknown resource kind", [](Spec& s) { s.Inputs[0].Type = "password"; },
       "agent.yaml: inputs.subject: unknown x-qel-resource \"password\" (known: db_connection, api_secret, "
       "file_url, knowledge_handle, llm_credential)"},
      {"image with format",
       [](Spec& s) {
         // The fields stand in the order input, output, input format, output format, so "png"
         // belongs to "image" here.
         s.IO = {"image", "", "png", ""};
       },
       ""},
      {"output format with text",
       [](Spec& s) {
         // The format now belongs to the output, whose modality is text.
         s.IO = {"", "text", "", "png"};
       },
       "agent.yaml: outputs.format is not allowed for text"},
      {"plain http link", [](Spec& s) { s.Inputs[0].WhereToGet = "http://example.com"; },
       "agent.yaml: inputs.subject: x-qel-where-to-get-url must start with https://"},
      {"input name with a dash", [](Spec& s) { s.Inputs[0].Name = "my-input"; },
       "agent.yaml: inputs.my-input: name must match [a-zA-Z_][a-zA-Z0-9_]{0,63}"},
      // 6. inputs
      {"input declared twice",
       [](Spec& s) {
         // The second input differs in description and required flag; the name alone makes it a
         // duplicate.
         s.Inputs.push_back({"subject", "", "again", "", true});
       },
       "agent.yaml: input \"subject\" declared twice"},
      {"names that differ in case", [](Spec& s) { s.Inputs.push_back({"Subject"}); }, ""},
      // 7. mcp
      {"mcp name",
       [](Spec& s) {
         // One letter is enough for a server name, as it is for an agent name.
         s.MCP = {{"files", ""}, {"g", ""}};
       },
       ""},
      {"mcp name with capitals",
       [](Spec& s) {
         // The first server is valid, so this also shows that the loop goes on to the second. The
         // fault is the capital, not a clash with "files".
         s.MCP = {{"files", ""}, {"Files", ""}};
       },
       "agent.yaml: mcp server name \"Files\" must be a lowercase slug"},
      // the first failure wins, in the order of the rules
      {"name before entry",
       [](Spec& s) {
         // Both values are wrong: "X" is a capital and "x" lacks the .py suffix. The cases from
         // here on pair two mistakes of neighbouring rules and expect the message of the earlier
         // one.
         s.Name = "X";
         s.Entry = "x";
       },
       "agent.yaml: name \"X\"" + kNameMsg},
      {"entry before adapter",
       [](Spec& s) {
         // "ruby" would be refused as an unknown runtime if the entry had passed.
         s.Entry = "x";
         s.Adapter = "ruby";
       },
       "agent.yaml: entry \"x\" must be a .py filename"},
      {"adapter before pricing",
       [](Spec& s) {
         // The target has no adapter to go with it, and the price of 5 would be refused next.
         s.AdapterTarget = "a:b";
         s.Pricing.PriceCents = 5;
       },
       "agent.yaml: adapter_target is set but adapter is not — add `adapter: langchain`"},
      {"pricing before manifest",
       [](Spec& s) {
         // Validate returns on the pricing before it derives the manifest, so the format is not
         // looked at.
         s.Pricing.Model = "paid";
         s.IO.OutputFormat = "png";
       },
       "agent.yaml: pricing \"paid\"" + kFreeMsg},
      {"manifest before duplicate inputs",
       [](Spec& s) {
         // Both inputs fall on one property in the manifest, so its validation reports the
         // modality and leaves the duplicate to the later check.
         s.Inputs.push_back({"subject"});
         s.IO.Input = "video";
       },
       "agent.yaml: inputs.modality \"video\" must be one of text, audio, image"},
      {"duplicate inputs before mcp",
       [](Spec& s) {
         // Naming one field leaves the others of the input at their defaults. "BAD" would fail the
         // slug check that comes after.
         s.Inputs.push_back({"subject"});
         s.MCP = {{"BAD", ""}};
       },
       "agent.yaml: input \"subject\" declared twice"},
  };
  for (const Case& c : cases) {
    // A new Spec per case, so that no change carries over into the next one.
    Spec s = validSpec();
    c.change(s);
    auto st = Validate(s);
    if (c.want.empty()) {
      // The streamed message is evaluated just when the expectation fails, so error() is not
      // called on an accepted Spec.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Has to be an ASSERT, because the next line reads the error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Validate, AdapterErrorsKeepTheirIdentity) {
  Spec s = validSpec();
  s.Adapter = "ruby";
  auto st = Validate(s);
  ASSERT_FALSE(st);
  // The message has gained its agent.yaml prefix by now, yet the error is still recognised as the
  // runtime's own. Replacing the wrapping with a newly formatted error would break this.
  EXPECT_TRUE(st.error().Is(agentrun::ErrUnknownRuntime));
}

// The normalised forms that the validation accepts, read from agent.yaml.
TEST(Validate, ParsedSpellings) {
  struct Case {
    const char* doc;
    std::string want;
  };
  // Validate compares the pricing model and the name exactly, so FREE and ' a ' pass because Parse
  // has lowered the one and trimmed the other.
  const Case cases[] = {
      {"name: a\npricing:\n  model: FREE\n", ""},
      {"name: a\npricing:\n  model: free\n  price_cents: 100\n", "agent.yaml: pricing \"free\"" + kFreeMsg},
      {"name: a\nio:\n  input: IMAGE\n  input_format: ' PNG '\n  output: AUDIO\n  output_format: WAV\n", ""},
      {"name: a\nio:\n  output: TEXT\n  output_format: png\n", "agent.yaml: outputs.format is not allowed for text"},
      {"name: ' a '\nadapter: ' LangChain '\nadapter_target: chain:agent_chain\n", ""},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.doc);
    ASSERT_TRUE(s) << c.doc << ": " << s.error().message();
    auto st = Validate(*s);
    // For a refusal, the conditional yields an empty text if the document was accepted after all,
    // so the test fails with a mismatch instead of reading an error that is not there.
    if (c.want.empty())
      EXPECT_TRUE(st) << c.doc << ": " << st.error().message();
    else
      EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.doc;
  }
}

TEST(ToManifest, DerivesBothSides) {
  Spec s = validSpec();
  s.Memory = true;
  s.LLM = {true, true};
  s.IO = {"image", "text", "png", ""};
  // One required plain input, one required secret with a link, and one optional input without a
  // description.
  s.Inputs = {{"subject", "", "What to do.", "", true},
              {"API_KEY", "api_secret", "Your key.", "https://example.com/keys", true},
              {"note", "", "", "", false}};
  manifest::Manifest m = ToManifest(s);
  EXPECT_EQ(m.Inputs.Type, "object");
  // Required keeps the order of declaration and leaves out "note", which is optional.
  EXPECT_EQ(m.Inputs.Required, (std::vector<std::string>{"subject", "API_KEY"}));
  EXPECT_EQ(m.Inputs.Properties.at("API_KEY"),
            (manifest::Property{"string", "Your key.", "api_secret", "https://example.com/keys"}));
  EXPECT_EQ(m.Inputs.Properties.at("note"), (manifest::Property{"string", "", "", ""}));
  EXPECT_EQ(m.Inputs.Media, (manifest::IO{"image", "png"}));
  EXPECT_EQ(m.Outputs.Media, (manifest::IO{"text", ""}));
  EXPECT_TRUE(m.Inputs.LLM.Required);
  EXPECT_TRUE(m.Inputs.LLM.LocalCapable);
  EXPECT_TRUE(m.Inputs.Memory);
  // The output side takes nothing but its media from the Spec; inputs, model needs and memory all
  // belong to the input side.
  EXPECT_EQ(m.Outputs.Type, "");
  EXPECT_TRUE(m.Outputs.Properties.empty());
  EXPECT_FALSE(m.Outputs.LLM.Declared());
  EXPECT_FALSE(m.Outputs.Memory);

  // A later input of the same name leaves its property.
  s.Inputs.push_back({"note", "file_url", "later", "", false});
  // The properties are keyed by name and assigned in order, so the last "note" wins. ToManifest
  // reports no duplicate; that is left to Validate.
  EXPECT_EQ(ToManifest(s).Inputs.Properties.at("note").Description, "later");
}

TEST(ToManifest, NoInputsGiveAnUntypedSide) {
  auto s = Parse("name: a\n");
  ASSERT_TRUE(s);
  manifest::Manifest m = ToManifest(*s);
  EXPECT_EQ(m.Inputs.Type, "");
  // Without inputs the type is left out of the encoding, while media and llm are written as empty
  // objects on both sides.
  EXPECT_EQ(m.Encode(), R"({"inputs":{"media":{},"llm":{}},"outputs":{"media":{},"llm":{}}})");
}

TEST(UsesAdapter, OnlyAdapterRuntimes) {
  Spec s;
  // The first element names std::pair so that the element type can be deduced; the others are
  // converted to it. "ruby" expects false, as an unknown runtime is not an error here.
  for (auto [adapter, want] :
       {std::pair{"", false}, {"python", false}, {"langchain", true}, {"LangChain", true}, {"ruby", false}}) {
    s.Adapter = adapter;
    EXPECT_EQ(UsesAdapter(s), want) << adapter;
  }
}

}  // namespace
}  // namespace agentspec
