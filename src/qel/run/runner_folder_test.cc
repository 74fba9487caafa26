/*
 * Drives runFolder on real agent folders written into a temporary home, from loading through to
 * the streamed events and the final result. Each test gets a fresh fixture with its own options,
 * writes or scaffolds a folder, sets what it needs and then makes the call. The runs that get past
 * loading start python3, so the machine must have it.
 */
#include <gtest/gtest.h>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/run/runner.h"
#include "qel/run/runner_internal.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.SkipDeps = true;
    opts_.Python = "python3";
  }
  std::string scaffold(const std::string& name, const std::string& adapter) {
    std::string folder = dir_ + "/" + name;
    // The checks here are EXPECT, since ASSERT needs a function returning void.
    EXPECT_TRUE(base::MkdirAll(folder, 0755));
    for (const auto& [file, text] : agentspec::Scaffold(name, "", adapter, "A test agent"))
      EXPECT_TRUE(base::WriteFile(base::JoinPath(folder, file), text, 0644));
    return folder;
  }
  // Must stay declared before dir_, whose initialiser calls root() on it.
  testsupport::TempHome home_{"home"};
  std::string dir_ = home_.root();
  RunOptions opts_;
};

TEST_F(RunFolderTest, APlainScaffoldRunsAndStreams) {
  std::string folder = scaffold("hello", "");
  std::vector<std::string> kinds;
  opts_.OnEvent = [&](const Event& e) { kinds.push_back(e.Kind); };
  opts_.Inputs = base::Json::object();
  auto r = runFolder({}, base::Context::Background(), folder, opts_);
  // Two levels of failure: an error means the run was not carried out, while OK false carries the
  // agent's own failure.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK) << r->Error;
  EXPECT_TRUE(r->Result.has_value());
  // The folder's work folder lives under "dev" and holds no venv.
  auto work = devWorkDir(folder);
  ASSERT_TRUE(work);
  EXPECT_FALSE(base::PathExists(*work + "/venv"));
}

// The scaffold's agent.yaml names "chain:agent_chain"; chain.py is replaced
// by runnables that need no LangChain installed.
TEST_F(RunFolderTest, AnAdapterFolderRunsThroughTheSealedAdapter) {
  std::string folder = scaffold("chainy", "langchain");
  struct Case {
    const char* name;
    const char* chain_py;
    base::Json want;
    std::vector<std::string> events;
  };
  // In the first case the chunks "Hello, " and "x" join into one output, and invoke raises so that
  // a call to it would show. The second has no stream method and makes agent_chain a function; its
  // answer "42" is expected again under "output".
  const Case cases[] = {
      {"streamed text chunks",
       R"PY(
class AgentChain:
    def stream(self, chain_input):
        yield "Hello, "
        yield chain_input["subject"]
    def invoke(self, chain_input):
        raise AssertionError("streamed runnables are not invoked")
agent_chain = AgentChain()
)PY",
       {{"output", "Hello, x"}},
       {"progress:running LangChain runnable", "token:Hello, ", "token:x"}},
      {"a dictionary without output",
       R"PY(
class AgentChain:
    def invoke(self, chain_input):
        return {"answer": "42", "asked": chain_input["subject"]}
def agent_chain():
    return AgentChain()
)PY",
       {{"answer", "42"}, {"asked", "x"}, {"output", "42"}},
       {"progress:running LangChain runnable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(folder + "/chain.py", c.chain_py, 0644));
    std::vector<std::string> events;
    // Captures this iteration's vector by reference, so the callback is set anew before each run.
    opts_.OnEvent = [&](const Event& e) { events.push_back(e.Kind + ":" + (e.Kind == "progress" ? e.Stage : e.Text)); };
    opts_.Inputs = base::Json{{"subject", "x"}};
    auto r = runFolder({}, base::Context::Background(), folder, opts_);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->OK) << r->Error;
    ASSERT_TRUE(r->Result.has_value());
    EXPECT_EQ(*r->Result, c.want);
    EXPECT_EQ(events, c.events);
  }
}

// The message starts with "agent.yaml: " because runFolder passes load errors on without the "qel"
// prefix it adds to bundle errors.
TEST_F(RunFolderTest, AFolderThatDoesNotLoadFailsWithTheLoadersError) {
  std::string folder = dir_ + "/broken";
  ASSERT_TRUE(base::MkdirAll(folder, 0755));
  ASSERT_TRUE(base::WriteFile(folder + "/agent.yaml", "name: x\nbogus: 1\n", 0644));
  auto r = runFolder({}, base::Context::Background(), folder, opts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "agent.yaml: ")) << r.error().message();
}

}  // namespace
}  // namespace qel
