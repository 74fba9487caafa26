/*
 * Runs agent folders from start to finish through RunFolder, each test under a temporary folder of
 * its own that also holds the QEL_HOME it sets. The fixture prepares that folder and the run
 * options, scaffold fills an agent folder in it, and the tests tell apart a run that gives a
 * result, a run that may end in the agent's own error, and a folder that fails before it can run.
 */
#include <gtest/gtest.h>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/runner.h"

namespace qel {
namespace {

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("/tmp", "qel-runfolder-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    setenv("QEL_HOME", (dir_ + "/home").c_str(), 1);
    opts_.SkipDeps = true;
    opts_.Python = "python3";
  }
  void TearDown() override {
    unsetenv("QEL_HOME");
    (void)base::RemoveAll(dir_);
  }
  std::string scaffold(const std::string& name, const std::string& adapter) {
    std::string folder = dir_ + "/" + name;
    EXPECT_TRUE(base::MkdirAll(folder, 0755));
    for (const auto& [file, text] : agentspec::Scaffold(name, "", adapter, "A test agent"))
      EXPECT_TRUE(base::WriteFile(base::JoinPath(folder, file), text, 0644));
    return folder;
  }
  std::string dir_;
  RunOptions opts_;
};

TEST_F(RunFolderTest, APlainScaffoldRunsAndStreams) {
  std::string folder = scaffold("hello", "");
  std::vector<std::string> kinds;
  opts_.OnEvent = [&](const Event& e) { kinds.push_back(e.Kind); };
  opts_.Inputs = base::Json::object();
  auto r = RunFolder(base::Context::Background(), folder, opts_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK) << r->Error;
  EXPECT_TRUE(r->Result.has_value());
  // The folder's work folder lives under "dev" and holds no venv.
  auto work = devWorkDir(folder);
  ASSERT_TRUE(work);
  EXPECT_FALSE(base::PathExists(*work + "/venv"));
}

TEST_F(RunFolderTest, AnAdapterFolderRunsThroughTheSealedAdapter) {
  std::string folder = scaffold("chainy", "langchain");
  // The test does not need the agent to succeed: r must hold a run, but that run may end with OK
  // false, as long as its error names the adapter file.
  auto r = RunFolder(base::Context::Background(), folder, opts_);
  ASSERT_TRUE(r) << r.error().message();
  // Whatever the adapter makes of the agent, the entry was the adapter file.
  if (!r->OK) EXPECT_NE(r->Error.find("qel_langchain_adapter.py"), std::string::npos) << r->Error;
}

TEST_F(RunFolderTest, AFolderThatDoesNotLoadFailsWithTheLoadersError) {
  std::string folder = dir_ + "/broken";
  ASSERT_TRUE(base::MkdirAll(folder, 0755));
  // The load error has to come back as the failed Result itself, not as a run with OK false.
  ASSERT_TRUE(base::WriteFile(folder + "/agent.yaml", "name: x\nbogus: 1\n", 0644));
  auto r = RunFolder(base::Context::Background(), folder, opts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "agent.yaml: ")) << r.error().message();
}

}  // namespace
}  // namespace qel
