#include "qel/run/agent_failure.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/run/run_testing.h"
#include "qel/run/runner_internal.h"

namespace qel {
namespace {

// Agents that fail in the ways a person meets, run for real: what is
// shown of each failure leads with its message and keeps only the agent's
// own frames, named relative to the run folder.
class AgentFailureTest : public LocalRunTest {
 protected:
  std::string failure(const std::map<std::string, std::string>& files) {
    auto r = executeLocal({}, base::Context::Background(), dir_, files, "main.py", opts_);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    EXPECT_FALSE(r->OK);
    return r->Error;
  }

  std::string dir_ = home_.root();
};

TEST_F(AgentFailureTest, TheMessageLeadsAndTheTracebackKeepsTheAgentsFrames) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string message, traceback;
  } cases[] = {
      {"raised in run",
       {{"main.py", "def run(inputs):\n    raise ValueError('boom')\n"}},
       "ValueError: boom",
       "Traceback (most recent call last):\n"
       "  File \"main.py\", line 2, in run\n"
       "    raise ValueError('boom')"},
      {"raised while a module of the agent's loads",
       {{"main.py", "import helper\ndef run(inputs):\n    return {}\n"}, {"helper.py", "x = 1\nraise KeyError('k')\n"}},
       "KeyError: 'k'",
       "Traceback (most recent call last):\n"
       "  File \"main.py\", line 1, in <module>\n"
       "    import helper\n"
       "  File \"helper.py\", line 2, in <module>\n"
       "    raise KeyError('k')"},
      {"a path in the run folder in the message",
       {{"main.py", "import os\ndef run(inputs):\n    open(os.path.abspath('sub/data.txt'))\n"}},
       "FileNotFoundError: [Errno 2] No such file or directory: 'sub/data.txt'",
       "Traceback (most recent call last):\n"
       "  File \"main.py\", line 3, in run\n"
       "    open(os.path.abspath('sub/data.txt'))"},
      {"a multi-line message",
       {{"main.py", "def run(inputs):\n    raise RuntimeError('first\\nsecond')\n"}},
       "RuntimeError: first\nsecond",
       "Traceback (most recent call last):\n"
       "  File \"main.py\", line 2, in run\n"
       "    raise RuntimeError('first\\nsecond')"},
      {"the wrapper's own failure, which has no traceback",
       {{"main.py", "def run(inputs):\n    return [1]\n"}},
       "run() must return a dict, got list",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = failure(c.files);
    // What the agent produced still names the wrapper (by the name it was
    // handed to the interpreter under) and the run folder.
    if (!c.traceback.empty()) {
      EXPECT_NE(raw.find(tmp_ + "/qel-run-"), std::string::npos) << raw;
      EXPECT_NE(raw.find("File \"" + platform::PassedFilePath() + "\""), std::string::npos) << raw;
    }
    AgentFailure f = SplitAgentFailure(raw);
    EXPECT_EQ(f.Message, c.message) << raw;
    EXPECT_EQ(f.Traceback, c.traceback) << raw;
  }
}

TEST_F(AgentFailureTest, ASyntaxErrorAndAChainedExceptionKeepTheirShape) {
  std::string syntax = failure({{"main.py", "def run(inputs:\n    return {}\n"}});
  AgentFailure s = SplitAgentFailure(syntax);
  EXPECT_EQ(s.Message, "SyntaxError: '(' was never closed (main.py, line 1)") << syntax;
  EXPECT_EQ(s.Traceback,
            "Traceback (most recent call last):\n"
            "  File \"main.py\", line 1\n"
            "    def run(inputs:\n"
            "           ^\n"
            "SyntaxError: '(' was never closed")
      << syntax;

  std::string chained =
      failure({{"main.py",
                "def run(inputs):\n    try:\n        {}['k']\n    except KeyError:\n        raise ValueError('v')\n"}});
  AgentFailure c = SplitAgentFailure(chained);
  EXPECT_EQ(c.Message, "ValueError: v");
  EXPECT_EQ(c.Traceback,
            "Traceback (most recent call last):\n"
            "  File \"main.py\", line 3, in run\n"
            "    {}['k']\n"
            "    ~~^^^^^\n"
            "KeyError: 'k'\n"
            "\n"
            "During handling of the above exception, another exception occurred:\n"
            "\n"
            "Traceback (most recent call last):\n"
            "  File \"main.py\", line 5, in run\n"
            "    raise ValueError('v')")
      << chained;
  // The whole text keeps its order and its words, only tidied.
  EXPECT_EQ(TidyAgentFailure(chained), c.Message + "\n" + c.Traceback + "\n" + c.Message + "\n");
}

TEST_F(AgentFailureTest, OnlyPathsInsideARunFolderChange) {
  const std::string runs = tmp_ + "/qel-run-";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"E: " + runs + "12/a/b.py and " + runs + "7\\c.py", "E: a/b.py and c.py"},
      // Not a run folder: no number, no separator after it, another folder.
      {"E: " + runs + "/x " + runs + "12 /elsewhere/qel-run-3/x.py",
       "E: " + runs + "/x " + runs + "12 /elsewhere/qel-run-3/x.py"},
      {"plain", "plain"},
      {"", ""},
      // A frame of a file that only looks like the wrapper is kept: an
      // agent's own "wrapper.py" among them.
      {"Traceback (most recent call last):\n  File \"lib/wrapper.py\", line 1, in f\n    f()\nE: x",
       "Traceback (most recent call last):\n  File \"lib/wrapper.py\", line 1, in f\n    f()\nE: x"},
      {"Traceback (most recent call last):\n  File \"wrapper.py\", line 1, in f\n    f()\nE: x",
       "Traceback (most recent call last):\n  File \"wrapper.py\", line 1, in f\n    f()\nE: x"},
      {"Traceback (most recent call last):\n  File \"/h/runner/wrapper-0123.py\", line 1\n  File \"/h/other/wrapper-"
       "0123456789abcdef.py\", line 2\nE: x",
       "Traceback (most recent call last):\n  File \"/h/runner/wrapper-0123.py\", line 1\n  File \"/h/other/wrapper-"
       "0123456789abcdef.py\", line 2\nE: x"},
      // The wrapper's copy in a home folder, of any version, is left out.
      {"Traceback (most recent call last):\n  File \"/h/.qel/runner/wrapper-0123456789abcdef.py\", line 9, in "
       "<module>\n    result = run(inputs)\n  File \"" +
           runs + "5/main.py\", line 2, in run\nE: x",
       "Traceback (most recent call last):\n  File \"main.py\", line 2, in run\nE: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TidyAgentFailure(c.text), c.want);
  }
  // A traceback that is not at the start of a line does not split, nor
  // does one with no message before it.
  EXPECT_EQ(SplitAgentFailure("E: see Traceback (most recent call last): x").Traceback, "");
  AgentFailure bare = SplitAgentFailure("Traceback (most recent call last):\n  File \"a.py\", line 1\nE: x\n");
  EXPECT_EQ(bare.Message, "Traceback (most recent call last):\n  File \"a.py\", line 1\nE: x");
  EXPECT_EQ(bare.Traceback, "");
}

}  // namespace
}  // namespace qel
