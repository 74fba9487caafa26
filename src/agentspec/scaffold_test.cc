/*
 * Checks the generated agent folder from its text to its running code. The fixture writes the file
 * set that Scaffold returns into a temporary folder, which is then read back through LoadDir or
 * handed to python3. Other tests compare the returned texts directly, and the quoting test sends
 * the output of yamlQuote through Parse, so the writer and the reader of agent.yaml are held
 * against each other. The tests that run Python skip themselves where python3 is not found.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "agentspec/agentspec.h"
#include "agentspec/internal.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "testsupport/files_testing.h"

namespace agentspec {
namespace {

// Gives each test its own temporary folder, with numbered subfolders a0, a1 and so on inside it.
class ScaffoldTest : public ::testing::Test {
 protected:
  // Writes the file set into a new folder, as the callers of Scaffold do.
  std::string writeFolder(const std::map<std::string, std::string>& files) {
    // A new folder per call keeps the files of one variant out of the next; an inference.py left
    // beside chain.py could change what LoadDir reports.
    std::string dir = base::JoinPath(root_, fmt::format("a{}", next_++));
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    for (const auto& [name, data] : files) EXPECT_TRUE(base::WriteFile(base::JoinPath(dir, name), data, 0600));
    return dir;
  }

  testsupport::TempDir tmp_{"agentspec-scaffold-"};
  // Reads tmp_, so it has to be declared after it: members are initialised in the order of their
  // declaration.
  std::string root_ = tmp_.path();
  int next_ = 0;
};

TEST_F(ScaffoldTest, BothVariantsLoadAndReadBackUnchanged) {
  // null, true, yes and no fit the name pattern, yet YAML 1.1 gives them another meaning when they
  // stand unquoted. The last name has the full 64 characters.
  const std::string names[] = {"a", "null", "true", "yes", "no", "pdf-summarizer", "x-1", "a" + std::string(63, 'z')};
  // Includes comment marks, indicators, escapes, line breaks and control characters, which an
  // unquoted YAML value could lose or refuse. The empty text brings in the default description.
  const std::string descriptions[] = {
      "",
      "Summarises PDFs: quickly.",
      "# not a comment",
      "She said \"hi\" and left",
      "back\\slash \\n not a newline",
      "tab\there",
      " leading and trailing ",
      "ünïcødé — with a dash",
      "line\xe2\x80\xa8separator and \xc2\x85 next line",
      "'single' & *star &amp {brace} [bracket] %percent @at `tick` |pipe >gt",
      "- starts like a list item",
      "null",
      "bell\x07 and del\x7f",
  };
  // Unquoted, 3.10 would be read as the number 3.1.
  const std::string runtimes[] = {"3.12", "3.10", ""};
  int i = 0;
  for (const char* adapter : {"", "langchain"}) {
    for (const auto& name : names) {
      for (const auto& desc : descriptions) {
        // Takes the runtimes in turn instead of crossing them with the rest, which makes 2 * 8 *
        // 13 = 208 folders and not 624. As 13 leaves 1 when divided by 3, each description still
        // meets all three runtimes across the names.
        const std::string& runtime = runtimes[i++ % 3];
        auto files = Scaffold(name, runtime, adapter, desc);
        std::string dir = writeFolder(files);
        auto p = LoadDir(dir);
        std::string label = std::string(adapter) + " " + name + " " + base::Quote(desc);
        // Has to be an ASSERT, because the lines below dereference p.
        ASSERT_TRUE(p) << label << ": " << p.error().message() << "\n" << files["agent.yaml"];
        EXPECT_EQ(p->AgentSpec.Name, name) << label;
        EXPECT_EQ(p->AgentSpec.Description, desc.empty() ? "An agent published to orvel-store." : desc) << label;
        EXPECT_EQ(p->AgentSpec.Runtime, runtime) << label;
        EXPECT_EQ(p->AgentSpec.Version, "0.1.0") << label;
        ASSERT_EQ(p->AgentSpec.Inputs.size(), 1u) << label;
        // The fields stand in the order name, type, description, where to get it, required.
        EXPECT_EQ(p->AgentSpec.Inputs[0], (InputSpec{"subject", "", "What the agent should work on.", "", false}));
        if (std::string(adapter) == "langchain") {
          EXPECT_EQ(p->AgentSpec.Adapter, "langchain");
          EXPECT_EQ(p->AgentSpec.AdapterTarget, "chain:agent_chain");
          EXPECT_EQ(p->EntryFile, "");
          // An adapter agent has no entry file. In both variants agent.yaml and README.md are left
          // out of the names listed here.
          EXPECT_EQ(SortedFileNames(*p), (std::vector<std::string>{"chain.py", "requirements.txt"}));
        } else {
          EXPECT_EQ(p->AgentSpec.Adapter, "");
          EXPECT_EQ(p->EntryFile, "inference.py");
          EXPECT_EQ(SortedFileNames(*p), (std::vector<std::string>{"inference.py", "requirements.txt"}));
        }
      }
    }
  }
}

TEST_F(ScaffoldTest, FileSets) {
  auto plain = Scaffold("demo", "3.12", "python", "");
  std::vector<std::string> names;
  // The map yields its keys in byte order, which puts README.md first, as capitals sort before
  // small letters.
  for (const auto& [n, _] : plain) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "agent.yaml", "inference.py", "requirements.txt"}));

  // Only the exact word selects the LangChain variant.
  EXPECT_TRUE(Scaffold("demo", "3.12", "LangChain", "").contains("inference.py"));
  auto lc = Scaffold("demo", "3.12", "langchain", "");
  names.clear();
  for (const auto& [n, _] : lc) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "agent.yaml", "chain.py", "requirements.txt"}));
  // The leading newline makes sure that adapter starts a line, and the single string that
  // adapter_target comes right after it.
  EXPECT_NE(lc["agent.yaml"].find("\nadapter: langchain\nadapter_target: chain:agent_chain\n"), std::string::npos);
  EXPECT_NE(lc["chain.py"].find("agent_chain = "), std::string::npos);
  // Shows that {subject} reaches the file with its braces intact.
  EXPECT_NE(lc["chain.py"].find("\"Say something useful about {subject}.\""), std::string::npos);

  for (const auto* set : {&plain, &lc}) {
    EXPECT_EQ(set->at("requirements.txt"),
              "# One dependency per line. Leave it empty if the standard library is enough.\n");
    EXPECT_EQ(set->at("README.md"),
              "# demo\n"
              "\n"
              "An agent published to orvel-store.\n"
              "\n"
              "## Develop\n"
              "\n"
              "    orvel run .            # run it here, without installing or publishing\n"
              "    orvel push --dry-run   # validate and pack, upload nothing\n"
              "    orvel push             # publish a new release\n");
  }
}

TEST(YamlQuote, EscapesWhatYamlCannotHoldLiterally) {
  EXPECT_EQ(yamlQuote("plain"), "\"plain\"");
  EXPECT_EQ(yamlQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(yamlQuote("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  EXPECT_EQ(yamlQuote(std::string("\x01\x7f", 2)), "\"\\x01\\x7F\"");
  EXPECT_EQ(yamlQuote("\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf"), "\"\\u0085|\\u2028|\\uFEFF\"");
  EXPECT_EQ(yamlQuote("é—"), "\"é—\"");
  // Every escaped form reads back as the original text.
  for (std::string s : {std::string("a\"b\\c"), std::string("t\tn\nr\r"), std::string("\x01\x7f", 2),
                        std::string("\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf"), std::string("x: y # z")}) {
    // Parse takes a document without a name; requiring one is left to Validate.
    auto spec = Parse("description: " + yamlQuote(s) + "\n");
    ASSERT_TRUE(spec) << base::Quote(s) << ": " << spec.error().message();
    EXPECT_EQ(spec->Description, s);
  }
}

// Runs python3 in `dir` with `code`; returns its standard output.
std::string python(const std::string& dir, const std::string& code) {
  auto py = platform::LookPath("python3");
  // Failures come back as text, so the caller's comparison fails and prints the reason.
  if (!py) return "no python3";
  platform::ProcessSpec spec;
  spec.program = *py;
  spec.args = {"-c", code};
  spec.env = platform::CurrentEnviron();
  // Importing inference could otherwise leave a __pycache__ folder among the agent's files.
  spec.env.push_back("PYTHONDONTWRITEBYTECODE=1");
  // With -c, Python looks for modules in the working directory, which is how the import finds
  // inference.py.
  spec.dir = dir;
  // Puts a traceback into the returned text, where a failed comparison shows it.
  spec.stderr_to_stdout = true;
  auto p = platform::Process::Start(spec);
  if (!p) return p.error().message();
  // Reads before waiting, since a child that has filled the pipe cannot exit until it is emptied.
  std::string out = testsupport::ReadStream((*p)->stdout_fd());
  auto st = (*p)->Wait();
  if (!st) out += "\n" + st.error().message();
  return out;
}

TEST_F(ScaffoldTest, PlainEntryRunsAndKeepsTheContract) {
  if (!platform::LookPath("python3")) GTEST_SKIP() << "python3 not found";
  std::string dir = writeFolder(Scaffold("demo", "3.12", "", ""));
  // The last input is a string and not a dict, so the subject falls back while bool('text') still
  // gives true. sort_keys fixes the key order that the expected lines rely on.
  std::string out = python(dir,
                           "import json, inference\n"
                           "for inputs in ({}, {'previous_output': None}, {'previous_output': {}},\n"
                           "               {'previous_output': {'subject': 'tides'}},\n"
                           "               {'previous_output': {'other': 1}}, {'previous_output': 'text'}):\n"
                           "    print(json.dumps(inference.run(inputs), sort_keys=True))\n");
  EXPECT_EQ(out,
            "{\"saw_previous_step\": false, \"summary\": \"This agent was asked about nothing in particular.\"}\n"
            "{\"saw_previous_step\": false, \"summary\": \"This agent was asked about nothing in particular.\"}\n"
            "{\"saw_previous_step\": false, \"summary\": \"This agent was asked about nothing in particular.\"}\n"
            "{\"saw_previous_step\": true, \"summary\": \"This agent was asked about tides.\"}\n"
            "{\"saw_previous_step\": true, \"summary\": \"This agent was asked about nothing in particular.\"}\n"
            "{\"saw_previous_step\": true, \"summary\": \"This agent was asked about nothing in particular.\"}\n");
}

TEST_F(ScaffoldTest, ChainModuleIsValidPython) {
  if (!platform::LookPath("python3")) GTEST_SKIP() << "python3 not found";
  std::string dir = writeFolder(Scaffold("demo", "3.12", "langchain", ""));
  // ast.parse checks the syntax without running the imports, so LangChain need not be installed.
  EXPECT_EQ(python(dir, "import ast\nast.parse(open('chain.py').read())\nprint('ok')\n"), "ok\n");
}

}  // namespace
}  // namespace agentspec
